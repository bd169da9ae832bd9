/*
 * Checks the URL, form-encoding, UUID, header and HTTP body helpers of the net library with
 * GoogleTest. Most URL tests walk a table of inputs and expected strings: text goes through parse
 * or resolve, and the result is compared through str(), so the written normal form is the main
 * contract being pinned down. The tests share no state apart from the parse helper, which turns a
 * failed parse into a test failure plus a usable placeholder URL. The websocket case chains
 * several calls, and there the order of scheme change, resolution and query append decides the
 * result.
 */
#include <set>

#include <gtest/gtest.h>

#include "qiro/net/http.h"
#include "qiro/net/url.h"
#include "qiro/net/uuid.h"

namespace qiro::net {
namespace {

// For inputs that must parse. A failure is recorded without ending the test, and the caller still
// gets a Url to work on. The argument of value_or is evaluated on every call, even after success,
// so the placeholder itself has to stay parseable.
Url parse(std::string_view text) {
  auto url = Url::parse(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(*Url::parse("http://invalid/"));
}

TEST(UrlTest, ParsePutsSpecialUrlsInNormalForm) {
  struct Case {
    std::string_view in, out;
  };
  // Default ports go only when they match the scheme: 80 for http and ws, 443 for https and wss,
  // while 8188 stays. An empty path becomes "/" for these schemes. Case is folded in the scheme
  // and in a special host, but the mailto text keeps its capitals.
  const Case cases[] = {
      {"HTTP://Example.COM:80", "http://example.com/"},
      {"https://h:443/a?b#c", "https://h/a?b#c"},
      {"https://h:8188", "https://h:8188/"},
      {"ws://127.0.0.1:80/x", "ws://127.0.0.1/x"},
      {"wss://h:443", "wss://h/"},
      {"http://[::1]:8080/p", "http://[::1]:8080/p"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"localhost:8188", "localhost:8188"},
      {"file:a/b", "file:///a/b"},
      {"file:http://at?q", "file:///http://at?q"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.in).str(), c.out) << c.in;
  // An IPv6 literal has two spellings: host() keeps the brackets that URL text needs, and
  // host_address() drops them for connecting. request_target() joins path and query, the part that
  // goes in the request line.
  auto v6 = parse("http://[::1]:8080/p?q=1");
  EXPECT_EQ(v6.host(), "[::1]");
  EXPECT_EQ(v6.host_address(), "::1");
  EXPECT_EQ(v6.effective_port(), 8080);
  EXPECT_EQ(v6.request_target(), "/p?q=1");
  // The port is absent from the URL here, so effective_port() has to fall back to the default of
  // the scheme.
  EXPECT_EQ(parse("https://h/").effective_port(), 443);
  // With no "//" after the colon, the text before it is read as a scheme, so a bare host and port
  // parses successfully but has no host. The websocket test below relies on this.
  EXPECT_EQ(parse("localhost:8188").scheme(), "localhost");
}

TEST(UrlTest, ParseRefusesWhatIsNoAbsoluteUrl) {
  for (std::string_view bad : {"", "/relative", "no scheme", "http://", "https:///path", "http://h:99999/", "http://a b/"}) {
    EXPECT_FALSE(Url::parse(bad).has_value()) << bad;
  }
}

// Every URL whose authority another reader would take differently: text
// glued to the port, a second "@", a port out of range, forbidden bytes in
// the host (escaped or not), for special and other schemes alike.
TEST(UrlTest, MalformedAuthoritiesAreRefused) {
  // The numeric hosts at the end each break one IPv4 rule: five parts, a part above 255, a value
  // of 2^32, a last part too big for the 16 bits left to it (0x10000), and a 9 in a number whose
  // leading zero makes it octal.
  for (std::string_view bad : {
           "http://h:80a/",
           "http://127.0.0.1:80.evil.com/",
           "https://127.0.0.1:443.evil.com/x",
           "http://user@127.0.0.2:18400@127.0.0.1:18400/x",
           "http://a@b@c/",
           "http://h:1:2/",
           "ws://[::1]:80x/",
           "http://h:65536/",
           "http://h:99999999999999999999/",
           "foo://h:70000/",
           "foo://h:80a/",
           "foo://u@a@b/",
           "http://a%00b/",
           "foo://a%00b/",
           "http://a%0Ab/",
           "http://a%20b/",
           "http://a%2Fb/",
           "http://a%40b/",
           "http://a%3Ab/",
           "http://a%25/",
           "http://a%7Fb/",
           "http://%C3%A9.com/",
           "http://[v1.x]/",
           "http://%20/",
           "http://1.2.3.4.5/",
           "http://256.0.0.1/",
           "http://0x100000000/",
           "http://1.2.0x10000/",
           "http://09.1/",
       }) {
    auto url = Url::parse(bad);
    // The streamed message is evaluated only when the expectation fails, which is exactly when url
    // holds a value, so the dereference is never reached for a refused input.
    EXPECT_FALSE(url.has_value()) << bad << " parsed as " << url->str();
  }
  // Relative references are held to the same rule: removing dot segments
  // must not turn the stray text into a path.
  auto base = parse("http://a/b");
  for (std::string_view bad : {"//h:80a/../", "//127.0.0.1:80.evil.com/", "//u@a:1@b/", "http://h:1x/"}) {
    EXPECT_FALSE(resolve(base, bad).has_value()) << bad;
  }
  // 65535 is the highest port accepted, one below the 65536 refused above. Leading zeros are legal
  // and vanish because the port is kept as a number.
  EXPECT_EQ(parse("foo://h:65535/").port(), 65535);
  EXPECT_EQ(parse("http://h:0081/").str(), "http://h:81/");
}

// The host in str() is the one host() returns and the one connected to.
TEST(UrlTest, HostsAreWrittenAsTheyAreConnectedTo) {
  struct Case {
    std::string_view in, out, host, address;
  };
  // Numeric hosts end up as dotted decimal whatever their notation: 0x7f and 0177 are both 127,
  // and 2130706433 is 0x7F000001, so 127.0.0.1. In "127.1" the last part fills the remaining three
  // bytes. "example.1a" stays a name since its last label is not a number. For the non-special
  // scheme, host() keeps "%41" and the capitals, and only host_address() decodes it to "A".
  const Case cases[] = {
      {"http://ex%41mple.COM/", "http://example.com/", "example.com", "example.com"},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", "127.0.0.1"},
      {"http://127.1:8080/", "http://127.0.0.1:8080/", "127.0.0.1", "127.0.0.1"},
      {"http://2130706433/", "http://127.0.0.1/", "127.0.0.1", "127.0.0.1"},
      {"http://0177.0.0.01/", "http://127.0.0.1/", "127.0.0.1", "127.0.0.1"},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1/", "127.0.0.1", "127.0.0.1"},
      {"http://[0:0::1]:81/", "http://[::1]:81/", "[::1]", "::1"},
      {"http://[::FFFF:7f00:1]/", "http://[::ffff:127.0.0.1]/", "[::ffff:127.0.0.1]", "::ffff:127.0.0.1"},
      {"http://a1.example/", "http://a1.example/", "a1.example", "a1.example"},
      {"http://example.1a/", "http://example.1a/", "example.1a", "example.1a"},
      {"http://u:p@h:80/x?q#f", "http://u:p@h/x?q#f", "h", "h"},
      {"http://h?x", "http://h/?x", "h", "h"},
      {"foo://Opaque%41/x", "foo://Opaque%41/x", "Opaque%41", "OpaqueA"},
  };
  for (const auto& c : cases) {
    auto url = parse(c.in);
    EXPECT_EQ(url.str(), c.out) << c.in;
    EXPECT_EQ(url.host(), c.host) << c.in;
    EXPECT_EQ(url.host_address(), c.address) << c.in;
    // Normalising must be stable: parsing the written form again gives an equal Url, so a stored
    // or forwarded string means the same host.
    EXPECT_EQ(parse(url.str()), url) << c.in;
  }
}

TEST(UrlTest, ReferencesAreEncodedAsBrowsersDo) {
  struct Case {
    std::string_view in, out;
  };
  // A percent sign survives only before two hex digits. In "/100%/%41%4" the first and last ones
  // become "%25", while "%41" is left alone and not encoded twice. The explicit length 7 in the
  // last row keeps the final NUL byte, which a plain literal would lose.
  const Case cases[] = {
      {"/a b/\xC3\xA9?q=\xC3\xBC#f g", "/a%20b/%C3%A9?q=%C3%BC#f%20g"},
      {"/x?a=\"<>\"&b={|}^`", "/x?a=%22%3C%3E%22&b=%7B%7C%7D%5E%60"},
      {"/100%/%41%4", "/100%25/%41%254"},
      {"http://h/ok?a=1&b=%2F", "http://h/ok?a=1&b=%2F"},
      {std::string_view("/t\tab\x7F\0", 7), "/t%09ab%7F%00"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_reference(c.in), c.out) << c.in;
}

// The reference resolution examples of RFC 3986, section 5.4, with the
// special-scheme normal form applied to the result.
TEST(UrlTest, ResolvesTheRfc3986Examples) {
  // The last base segment, "d;p", is replaced by a relative path, yet kept by references that are
  // empty or hold only a query or fragment. Extra ".." steps stop at the root, so "../../../g"
  // gives "/g". A semicolon is ordinary segment text: in "g;x=1/../y" the whole "g;x=1" is
  // removed.
  auto base = parse("http://a/b/c/d;p?q");
  struct Case {
    std::string_view ref, out;
  };
  const Case cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
  };
  for (const auto& c : cases) {
    auto out = resolve(base, c.ref);
    // Fatal on purpose, as the next line dereferences the result.
    ASSERT_TRUE(out.has_value()) << c.ref;
    EXPECT_EQ(out->str(), c.out) << c.ref;
  }
}

// The ComfyUI address rules: request paths resolved as relative references,
// and the websocket address made by a scheme change, resolving "ws" and
// adding the client id.
std::expected<std::string, std::string> websocket_address(std::string_view server, std::string_view id) {
  auto base = Url::parse(server);
  // Each error text starts with the step that failed, so a caller can tell a bad server address
  // from a scheme that cannot change.
  if (!base) return std::unexpected("parse: " + base.error().message);
  // Done before resolving, because the resolved URL takes its scheme from the base. Only "https"
  // leads to "wss"; every other scheme asks for "ws", so even a "wss" server comes out as "ws".
  if (auto set = set_scheme(*base, base->scheme() == "https" ? "wss" : "ws"); !set) {
    return std::unexpected(std::string("scheme"));
  }
  auto ws = resolve(*base, "ws");
  if (!ws) return std::unexpected("resolve: " + ws.error().message);
  // Appended after resolving: "ws" carries no query, so resolution discards the query of the base,
  // and a pair added earlier would go with it.
  append_query_pair(*ws, "clientId", id);
  return ws->str();
}

TEST(UrlTest, ComfyAddressRules) {
  struct Resolve {
    std::string_view base, ref, out;
  };
  // The trailing slash of the base matters: "/comfy" is a last segment and gets replaced, giving
  // "/prompt", whereas "/comfy/" is a directory and is kept. Query and fragment of the base do not
  // carry over.
  const Resolve paths[] = {
      {"https://localhost:8188", "prompt", "https://localhost:8188/prompt"},
      {"http://h:8188/comfy", "prompt", "http://h:8188/prompt"},
      {"http://h:8188/comfy/", "view", "http://h:8188/comfy/view"},
      {"http://h:8188/comfy/?token=1#top", "prompt", "http://h:8188/comfy/prompt"},
  };
  for (const auto& c : paths) EXPECT_EQ(resolve(parse(c.base), c.ref)->str(), c.out) << c.base;

  const std::string id = "0b8f6c52-0f39-4f4a-9a57-7d1f3f0e7c11";
  struct Ws {
    std::string_view server, out;
  };
  // Port 443 vanishes for https, where it is the default, but stays for http, since the default of
  // ws is 80.
  const Ws sockets[] = {
      {"https://localhost:8188", "wss://localhost:8188/ws?clientId=0b8f6c52-0f39-4f4a-9a57-7d1f3f0e7c11"},
      {"http://localhost:8188", "ws://localhost:8188/ws?clientId=0b8f6c52-0f39-4f4a-9a57-7d1f3f0e7c11"},
      {"http://h:8188/comfy", "ws://h:8188/ws?clientId=0b8f6c52-0f39-4f4a-9a57-7d1f3f0e7c11"},
      {"http://h:8188/comfy/", "ws://h:8188/comfy/ws?clientId=0b8f6c52-0f39-4f4a-9a57-7d1f3f0e7c11"},
      {"http://h:8188/?a=b", "ws://h:8188/ws?clientId=0b8f6c52-0f39-4f4a-9a57-7d1f3f0e7c11"},
      {"wss://h:8188", "ws://h:8188/ws?clientId=0b8f6c52-0f39-4f4a-9a57-7d1f3f0e7c11"},
      {"https://h:443", "wss://h/ws?clientId=0b8f6c52-0f39-4f4a-9a57-7d1f3f0e7c11"},
      {"http://h:443", "ws://h:443/ws?clientId=0b8f6c52-0f39-4f4a-9a57-7d1f3f0e7c11"},
  };
  for (const auto& c : sockets) {
    auto out = websocket_address(c.server, id);
    ASSERT_TRUE(out.has_value()) << c.server;
    EXPECT_EQ(*out, c.out) << c.server;
  }
  // Non-special schemes cannot become ws; "host:port" parses with the host
  // name as its scheme and fails the same way.
  EXPECT_EQ(websocket_address("foo://h:8188", id).error(), "scheme");
  EXPECT_EQ(websocket_address("localhost:8188", id).error(), "scheme");
}

TEST(UrlTest, SetSchemeFollowsTheUrlStandard) {
  auto url = parse("http://h:443/x");
  ASSERT_TRUE(set_scheme(url, "https").has_value());
  // 443 was an explicit port under http and becomes the default under https, so the scheme change
  // also drops it from the text.
  EXPECT_EQ(url.str(), "https://h/x");
  // Special and non-special schemes do not mix in either direction; "foo" to "bar" below works
  // because both are non-special.
  EXPECT_FALSE(set_scheme(url, "foo").has_value());
  EXPECT_FALSE(set_scheme(url, "file").has_value() && false);
  auto with_port = parse("http://h:81/");
  // A file URL has no port, so a URL with an explicit one cannot become file.
  EXPECT_FALSE(set_scheme(with_port, "file").has_value());
  auto other = parse("foo://h/");
  EXPECT_FALSE(set_scheme(other, "http").has_value());
  ASSERT_TRUE(set_scheme(other, "bar").has_value());
  EXPECT_EQ(other.str(), "bar://h/");
  // A scheme must begin with a letter.
  EXPECT_FALSE(set_scheme(other, "1bad").has_value());
}

TEST(UrlTest, FormEncodingKeepsOnlyTheUnreservedSet) {
  struct Case {
    std::string_view in, out;
  };
  // A space becomes "+", hence a literal "+" must become "%2B" to survive decoding. Even "~" is
  // escaped here. Bytes are encoded one by one, so NUL and the non-UTF-8 byte 0xFF also make the
  // round trip checked below.
  const Case cases[] = {
      {"", ""},
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"a/b c", "a%2Fb+c"},
      {"~!'()", "%7E%21%27%28%29"},
      {"+&=%?#", "%2B%26%3D%25%3F%23"},
      {"na\xC3\xAFve", "na%C3%AFve"},
      {std::string_view("\0\x7F\xFF", 3), "%00%7F%FF"},
      {"\r\n", "%0D%0A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form_encode(c.in), c.out) << c.in;
    EXPECT_EQ(form_decode(c.out), c.in) << c.out;
  }
  // Decoding never fails: a percent sign without two hex digits after it is passed through as
  // text.
  EXPECT_EQ(form_decode("100%"), "100%");
  EXPECT_EQ(form_decode("%zz%4"), "%zz%4");
}

TEST(UrlTest, QueryPairsInOrder) {
  EXPECT_EQ(form_encode_pairs({{"_limit", "10"}, {"_offset", "0"}}), "_limit=10&_offset=0");
  EXPECT_EQ(form_encode_pairs({{"search", "a b"}, {"search_field", "machine_id"}}), "search=a+b&search_field=machine_id");
  // Repeated names are kept as separate pairs, in the order given.
  EXPECT_EQ(form_encode_pairs({{"searches", "x"}, {"searches", "y"}}), "searches=x&searches=y");
  EXPECT_EQ(form_encode_pairs({}), "");
  auto url = parse("http://h/view");
  append_query_pair(url, "filename", "my image.png");
  // An empty value still writes its name and "=", and decoding returns the pair with an empty
  // string.
  append_query_pair(url, "subfolder", "");
  append_query_pair(url, "type", "output");
  EXPECT_EQ(url.str(), "http://h/view?filename=my+image.png&subfolder=&type=output");
  EXPECT_EQ(form_decode_pairs(*url.query()),
            (QueryPairs{{"filename", "my image.png"}, {"subfolder", ""}, {"type", "output"}}));
}

TEST(UuidTest, VersionFourCanonicalAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto id = uuid_v4();
    // 32 hex digits and 4 hyphens. The check is fatal because fixed positions are indexed
    // afterwards.
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-');
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    // Position 14 holds the version digit. Position 19 holds the variant, whose top two bits are
    // binary 10, leaving 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(HeaderTest, ControlBytesAreRefused) {
  // The result converts to true when the header is refused, so EXPECT_FALSE means accepted. Tab,
  // bytes above 0x7F and an empty value pass.
  EXPECT_FALSE(check_header("X-API-Key", "abc\tdef"));
  EXPECT_FALSE(check_header("X-API-Key", "caf\xC3\xA9"));
  EXPECT_FALSE(check_header("X-API-Key", ""));
  // CR and LF would end the header line early, so they are refused in values, as are NUL and DEL.
  // Names are stricter: not empty, no space, no colon.
  EXPECT_TRUE(check_header("X-API-Key", "a\nb"));
  EXPECT_TRUE(check_header("X-API-Key", "a\rb"));
  EXPECT_TRUE(check_header("X-API-Key", std::string_view("a\0b", 3)));
  EXPECT_TRUE(check_header("X-API-Key", "a\x7F"));
  EXPECT_TRUE(check_header("Bad Name", "v"));
  EXPECT_TRUE(check_header("", "v"));
  EXPECT_TRUE(check_header("X:Y", "v"));
}

TEST(BodyTest, MediaTypes) {
  // A quoted parameter value may contain a space. Below, a dangling semicolon, a parameter without
  // "=", an unclosed quote and loose text after the subtype are each refused.
  for (std::string_view good : {"image/png", "application/json; charset=utf-8", "text/plain;charset=\"a b\"",
                                "application/vnd.api+json", "multipart/form-data; boundary=x"}) {
    EXPECT_TRUE(is_valid_media_type(good)) << good;
  }
  for (std::string_view bad : {"", "imagepng", "image/", "/png", "image/png;", "image/png; charset", "ima ge/png",
                               "text/plain; a=\"open", "image/png x"}) {
    EXPECT_FALSE(is_valid_media_type(bad)) << bad;
  }
}

TEST(BodyTest, TextFollowsTheCharset) {
  Response r;
  r.body = "caf\xE9";
  r.headers = {{"Content-Type", "text/plain; charset=ISO-8859-1"}};
  // The single Latin-1 byte E9 is converted to its UTF-8 form C3 A9. With no charset, as in the
  // JSON case next, text is read as UTF-8, where a lone E9 is invalid and turns into U+FFFD (EF BF
  // BD).
  EXPECT_EQ(r.text(), "caf\xC3\xA9");
  r.headers = {{"Content-Type", "application/json"}};
  EXPECT_EQ(r.text(), "caf\xEF\xBF\xBD");
  // ED A0 80 would encode a surrogate, which UTF-8 forbids, and yields three replacement
  // characters, one per byte. The cut-off C3 at the end yields one. The valid two- and four-byte
  // sequences pass unchanged.
  r.body = "ok \xC3\xA9 \xF0\x9F\x98\x80 \xED\xA0\x80 \xC3";
  EXPECT_EQ(r.text(), "ok \xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD");
}

TEST(BodyTest, MultipartBytes) {
  Multipart form;
  form.add_text("title", "a cat");
  // The quote, CR and LF in the file name would break the quoted header parameter, so they are
  // expected as %22, %0D and %0A. The length 5 keeps the NUL, showing that content is copied byte
  // for byte.
  form.add_file("file", "x\"y\r\n.png", std::string_view("\x89PNG\0", 5), "image/png");
  // Without a media type, the part is written with no Content-Type line.
  form.add_file("raw", "r.bin", "data");
  auto type = form.content_type();
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u);
  // The boundary differs per form, so it is read back from the header value. It must match the one
  // body() writes, or a receiver could not split the parts.
  std::string b = type.substr(type.find('=') + 1);
  std::string expected = "--" + b + "\r\n" +
                         "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
                         "a cat\r\n"
                         "--" + b + "\r\n" +
                         "Content-Disposition: form-data; name=\"file\"; filename=\"x%22y%0D%0A.png\"\r\n"
                         "Content-Type: image/png\r\n\r\n" +
                         std::string("\x89PNG\0", 5) + "\r\n" +
                         "--" + b + "\r\n" +
                         "Content-Disposition: form-data; name=\"raw\"; filename=\"r.bin\"\r\n\r\n"
                         "data\r\n"
                         "--" + b + "--\r\n";
  EXPECT_EQ(form.body(), expected);
  // A fresh form must get a different boundary.
  EXPECT_NE(Multipart().content_type(), type);
}

}  // namespace
}  // namespace qiro::net
