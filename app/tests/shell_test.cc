// The shell's pieces that need no window: the embedded assets, the
// policy they are served under, and the gate in front of the commands.
#include <brotli/encode.h>

#include <string>

#include <gtest/gtest.h>

#include "shell/assets.h"
#include "shell/shell.h"

namespace qiro::app::shell {
namespace {

const std::string kToken(64, 'a');

webview::ScriptMessage message(std::string token, std::string cmd, std::string page = "qiro-app://localhost/index.html") {
  return {.body = R"({"t":")" + token + R"(","id":"7","cmd":")" + cmd + R"(","args":"{}"})", .page_uri = page};
}

TEST(ShellGate, OnlyTheOwnPageWithTheTokenReachesTheCommands) {
  struct Case {
    const char* what;
    webview::ScriptMessage msg;
    bool allowed;
  };
  const Case cases[] = {
      {"own page, token", message(kToken, "get_qiro_settings"), true},
      {"own page, query string", message(kToken, "get_qiro_settings", "qiro-app://localhost/index.html?x=1#y"), true},
      {"granted window command", message(kToken, "plugin:window|minimize"), true},
      {"missing token", message("", "get_qiro_settings"), false},
      {"wrong token", message(std::string(64, 'b'), "get_qiro_settings"), false},
      {"token prefix", message(kToken.substr(0, 63), "get_qiro_settings"), false},
      {"foreign origin", message(kToken, "get_qiro_settings", "https://example.com/"), false},
      {"origin as prefix of a host", message(kToken, "get_qiro_settings", "qiro-app://localhost.evil/"), false},
      {"loopback page", message(kToken, "get_qiro_settings", "http://127.0.0.1:8188/"), false},
      {"ungranted window command", message(kToken, "plugin:window|set_title"), false},
      {"other plugin", message(kToken, "plugin:fs|read_file"), false},
  };
  for (const auto& c : cases) {
    auto call = check_bridge_message(c.msg, kToken);
    EXPECT_EQ(call.has_value(), c.allowed) << c.what;
    if (!call) {
      EXPECT_EQ(call.error().id, "7") << c.what;
      EXPECT_EQ(call.error().text.rfind("Command ", 0), 0u) << c.what;
      EXPECT_TRUE(call.error().text.ends_with(" not allowed by ACL")) << c.what;
    } else {
      EXPECT_EQ(call->args_json, "{}");
    }
  }
  EXPECT_EQ(check_bridge_message(message(kToken, "plugin:window|set_title"), kToken).error().text,
            "Command plugin:window|set_title not allowed by ACL");
}

TEST(ShellGate, MessagesThatAreNotCallsGoUnanswered) {
  for (const char* body : {"", "not json", "[]", R"({"t":"x","cmd":"a"})", R"({"id":"1);alert(1","cmd":"a"})",
                           R"({"id":7,"cmd":"a"})"}) {
    auto call = check_bridge_message({.body = body, .page_uri = "qiro-app://localhost/"}, kToken);
    ASSERT_FALSE(call.has_value()) << body;
    EXPECT_TRUE(call.error().id.empty()) << body;
  }
}

TEST(ShellAssets, EveryEmbeddedFileDecompressesAndTheIndexCarriesThePolicy) {
  auto assets = embedded_assets();
  ASSERT_FALSE(assets.empty());
  for (const auto& asset : assets) {
    auto body = brotli_decompress({asset.data, asset.size}, asset.raw_size);
    ASSERT_TRUE(body.has_value()) << asset.path;
    EXPECT_EQ(body->size(), asset.raw_size);
  }
  auto index = serve_embedded({.uri = "qiro-app://localhost/", .method = "GET"});
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.mime, "text/html");
  EXPECT_NE(index.body.find("<title>QIRO</title>"), std::string::npos);
  bool has_csp = false;
  for (const auto& [name, value] : index.headers) {
    EXPECT_NE(name, "Access-Control-Allow-Origin");
    if (name == "Content-Security-Policy") {
      has_csp = true;
      EXPECT_EQ(value, content_security_policy());
    }
  }
  EXPECT_TRUE(has_csp);
}

TEST(ShellAssets, RequestsOutsideTheTableOrOriginAreRefused) {
  struct Case {
    const char* uri;
    const char* method;
    int status;
  };
  const Case cases[] = {
      {"qiro-app://localhost/index.html?v=1", "GET", 200},
      {"qiro-app://localhost/missing.js", "GET", 404},
      {"qiro-app://localhost/../../etc/passwd", "GET", 404},
      {"qiro-app://localhost/%2e%2e/etc/passwd", "GET", 404},
      {"qiro-app://other/index.html", "GET", 403},
      {"qiro-app://localhost.evil/index.html", "GET", 403},
      {"qiro-app://localhost/index.html", "POST", 405},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve_embedded({.uri = c.uri, .method = c.method}).status, c.status) << c.uri << " " << c.method;
  }
}

TEST(ShellAssets, DamagedOrMisSizedDataIsRefused) {
  const std::string raw(10000, 'q');
  std::string packed(BrotliEncoderMaxCompressedSize(raw.size()), '\0');
  size_t size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const uint8_t*>(raw.data()), &size,
                                    reinterpret_cast<uint8_t*>(packed.data())));
  packed.resize(size);
  auto bytes = [](const std::string& s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  EXPECT_EQ(brotli_decompress(bytes(packed), raw.size()).value_or(""), raw);
  EXPECT_FALSE(brotli_decompress(bytes(packed), raw.size() - 1).has_value());
  EXPECT_FALSE(brotli_decompress(bytes(packed), raw.size() + 1).has_value());
  EXPECT_FALSE(brotli_decompress(bytes(packed.substr(0, packed.size() / 2)), raw.size()).has_value());
}

TEST(ShellPolicy, DirectivesAsConfigured) {
  const std::string csp = content_security_policy();
  for (const char* directive :
       {"script-src 'self';", "connect-src 'self' ipc: http://ipc.localhost https: http: ws: wss:;",
        "img-src 'self' asset: http://asset.localhost blob: data: https: http:;",
        "media-src 'self' asset: http://asset.localhost blob: data: https: http:;",
        "font-src https://fonts.gstatic.com qiro-app://localhost;"}) {
    EXPECT_NE(csp.find(directive), std::string::npos) << directive << "\n" << csp;
  }
  EXPECT_TRUE(csp.starts_with("default-src 'self' ipc: "));
  EXPECT_TRUE(csp.ends_with("style-src 'unsafe-inline' 'self' https://fonts.googleapis.com"));
}

TEST(ShellScript, AnswersAreQuotedSoTheyCannotEndTheScript) {
  EXPECT_EQ(js_string("a\"b\\c\n</script>\xe2\x80\xa8"), "\"a\\\"b\\\\c\\n\\u003c/script>\\u2028\"");
  const std::string token = new_launch_token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(token, new_launch_token());
  EXPECT_NE(bridge_script(token).find(token), std::string::npos);
}

TEST(ShellWindow, OptionsOfTheMainWindow) {
  auto o = main_window_options();
  EXPECT_EQ(o.title, "QIRO");
  EXPECT_EQ(o.width, 800);
  EXPECT_EQ(o.height, 600);
  EXPECT_EQ(o.min_width, 640);
  EXPECT_TRUE(o.maximized);
  EXPECT_FALSE(o.decorated);
  EXPECT_EQ(o.start_uri, "qiro-app://localhost/index.html");
}

}  // namespace
}  // namespace qiro::app::shell
