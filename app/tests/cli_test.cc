/*
 * Pins the observable contract of the command-line code: which argument lists parse into which
 * Args, the exact wording of refusals, help and version, and the places where secrets must be
 * masked. Parse cases go through argv_of, which puts a program path in front, and then through
 * cli_parse, whose result is either an Args or an error carrying a kind and a message. The secrets
 * cases instead build a block of argument memory by hand, let hide_secret_values rewrite it in
 * place, and compare what a process list would show. Most texts are compared whole, so a change of
 * wording, spacing or switch order needs a matching change here.
 */
#include "lib/cli.h"

#include <gtest/gtest.h>

namespace qiro::app {
namespace {

// The parser expects the program path as the first element, as in a real argv; without it the
// first switch of a case would stand in that place.
std::vector<std::string> argv_of(std::initializer_list<const char*> rest) {
  std::vector<std::string> v{"/opt/qiro/qiro"};
  for (const char* r : rest) v.emplace_back(r);
  return v;
}

// The switch --create-worker has an optional value: alone, before another switch or with an empty
// attached value it gives an empty string, which differs from the unset field of a plain start. A
// lone "-" does count as a value for --login, and commas in a value are kept.
TEST(CliParseTest, AcceptedForms) {
  struct Case {
    std::initializer_list<const char*> args;
    Args expected;
  } cases[] = {
      {{}, Args{}},
      {{"--headless"}, Args{.headless = true}},
      {{"--serve", "true"}, Args{.serve = true}},
      {{"--serve=false"}, Args{.serve = false}},
      {{"--serve-nel-cloud", "false", "--download-images=true"},
       Args{.serve_nel_cloud = false, .download_images = true}},
      {{"--login", "a@b.c,pass,with,commas"}, Args{.login = "a@b.c,pass,with,commas"}},
      {{"--login="}, Args{.login = ""}},
      {{"--login", "-"}, Args{.login = "-"}},
      {{"--list-farms", "--headless"}, Args{.headless = true, .list_farms = true}},
      {{"--create-worker"}, Args{.create_worker = ""}},
      {{"--create-worker", "--headless"}, Args{.headless = true, .create_worker = ""}},
      {{"--create-worker", "box,42"}, Args{.create_worker = "box,42"}},
      {{"--create-worker="}, Args{.create_worker = ""}},
      {{"--install-hf-token", "hf_x"}, Args{.install_hf_token = "hf_x"}},
  };
  for (const auto& c : cases) {
    auto parsed = cli_parse(argv_of(c.args));
    // The streamed text is evaluated only when the assertion fails, so error() is read only when
    // there is no value; the fatal form also keeps the next line from dereferencing an empty
    // result.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected) << cli_args_debug(*parsed);
  }
}

// Help and version stop the parse through the error side, so a caller must look at the kind before
// treating the result as a failure. Their messages carry no "error: " prefix, and a switch given
// before --help does not change the outcome.
TEST(CliParseTest, HelpAndVersionComeBackAsMessages) {
  for (const char* flag : {"--help", "-h"}) {
    auto r = cli_parse(argv_of({"--headless", flag}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CliErrorKind::kHelp);
    EXPECT_EQ(r.error().message, cli_help_text());
  }
  for (const char* flag : {"--version", "-V"}) {
    auto r = cli_parse(argv_of({flag}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, CliErrorKind::kVersion);
    EXPECT_EQ(r.error().message, "qiro 0.12.0");
  }
}

TEST(CliParseTest, RefusedForms) {
  // Each refusal is "error: ", the case's own lines, then this tail, compared as a whole.
  const std::string tail = "\n\nUsage: qiro [OPTIONS]\n\nFor more information, try '--help'.";
  // A value that starts like a switch is not taken, so "--serve --headless" reports a missing
  // value. After "--" even a known switch counts as a stray argument.
  struct Case {
    std::initializer_list<const char*> args;
    std::string first_lines;
  } cases[] = {
      {{"--serve", "TRUE"}, "invalid value 'TRUE' for '--serve <SERVE>'\n  [possible values: true, false]"},
      {{"--serve=1"}, "invalid value '1' for '--serve <SERVE>'\n  [possible values: true, false]"},
      {{"--download-images="},
       "invalid value '' for '--download-images <DOWNLOAD_IMAGES>'\n  [possible values: true, false]"},
      {{"--serve"}, "a value is required for '--serve <SERVE>' but none was supplied\n  [possible values: true, false]"},
      {{"--serve", "--headless"},
       "a value is required for '--serve <SERVE>' but none was supplied\n  [possible values: true, false]"},
      {{"--create-worker", "a", "--create-worker", "b"},
       "the argument '--create-worker [<CREATE_WORKER>]' cannot be used multiple times"},
      {{"--headless", "--headless"}, "the argument '--headless' cannot be used multiple times"},
      {{"--headless=yes"}, "unexpected value 'yes' for '--headless' found; no more were expected"},
      {{"--headles"}, "unexpected argument '--headles' found"},
      {{"stray"}, "unexpected argument 'stray' found"},
      {{"-x"}, "unexpected argument '-x' found"},
      {{"QIRO://link"}, "unexpected argument 'QIRO://link' found"},
      {{"--", "--headless"}, "unexpected argument '--headless' found"},
      {{"--serve-nel-cloud"},
       "a value is required for '--serve-nel-cloud <SERVE_NEL_CLOUD>' but none was supplied\n  [possible values: "
       "true, false]"},
  };
  for (const auto& c : cases) {
    auto r = cli_parse(argv_of(c.args));
    ASSERT_FALSE(r.has_value()) << c.first_lines;
    EXPECT_EQ(r.error().kind, CliErrorKind::kInvalid);
    EXPECT_EQ(r.error().message, "error: " + c.first_lines + tail);
  }
}

// Once a secret switch is present, even an unrelated stray word is masked, since it may be a piece
// of a secret that the shell split at a blank: "oops" must come out as '***'.
TEST(CliParseTest, SecretSwitchMasksEveryQuotedArgument) {
  for (auto args : {argv_of({"--login", "me@x,secret", "oops"}), argv_of({"--install-hf-token=hf_secret", "oops"}),
                    argv_of({"--login=me@x,secret", "--headless=secret"})}) {
    auto r = cli_parse(args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message.find("secret"), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find("oops"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("'***'"), std::string::npos) << r.error().message;
  }
  // A missing value has nothing to hide.
  auto r = cli_parse(argv_of({"--install-hf-token"}));
  // The switch's own name and placeholder stay readable, because masking covers what the user
  // typed and not the parser's wording.
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("'--install-hf-token <INSTALL_HF_TOKEN>'"), std::string::npos);
}

// The argument memory as the kernel lays it out (each text and its NUL,
// one after the other) after hide_secret_values, shown as the process list
// shows it: NULs as blanks, the NULs at the end left out.
std::string hidden(std::initializer_list<const char*> rest) {
  std::string memory = "/opt/qiro/qiro";
  memory += '\0';
  for (const char* r : rest) {
    memory += r;
    memory += '\0';
  }
  // From here until the pointers have been read the string must not grow, since a reallocation
  // would leave them dangling.
  const size_t size = memory.size();
  std::vector<char*> argv;
  // Each text starts one past the previous NUL: the path has 14 characters, its NUL is at 14 and
  // the next pointer is at 15. The last NUL leads to memory.size(), which ends the loop. No null
  // pointer follows the last entry, so only the count marks the end.
  for (size_t at = 0; at < memory.size(); at = memory.find('\0', at) + 1) argv.push_back(memory.data() + at);
  hide_secret_values(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(memory.size(), size);
  // The pointers name the texts where they are now.
  std::string from_pointers;
  for (char* a : argv) from_pointers += std::string(a) + ' ';
  while (!memory.empty() && memory.back() == '\0') memory.pop_back();
  for (char& c : memory) c = c == '\0' ? ' ' : c;
  EXPECT_EQ(from_pointers, memory + ' ');
  return memory;
}

TEST(CliSecretsTest, SecretValuesAreOverwrittenInTheArgumentMemory) {
  // For --login the part up to the first comma stays visible; with no comma the whole value is
  // masked. An empty value stays empty.
  const std::pair<std::string, std::string> cases[] = {
      {hidden({"--login", "me@x.org,pa,ss", "--headless"}), "--login me@x.org,*** --headless"},
      {hidden({"--login=me@x.org,secret"}), "--login=me@x.org,***"},
      {hidden({"--login", "no-comma"}), "--login ***"},
      {hidden({"--install-hf-token", "hf_abc"}), "--install-hf-token ***"},
      {hidden({"--install-hf-token=hf_abc", "--serve", "true"}), "--install-hf-token=*** --serve true"},
      // A deep link is no value, as for the parser.
      {hidden({"--login", "qiro://model/a/b", "me@x.org,pwd"}), "--login qiro://model/a/b me@x.org,***"},
      // Nothing taken as a value that the parser would not take.
      {hidden({"--login", "--headless", "a,b"}), "--login --headless a,b"},
      {hidden({"--create-worker", "w,farm", "--serve", "false"}), "--create-worker w,farm --serve false"},
      {hidden({"--login="}), "--login="},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, "/opt/qiro/qiro " + want);
}

// The process list shows the same mask whatever the secret's length: a
// password of 3, 8 or 40 characters (a token of 6 or 37) looks the same,
// and the arguments after it stay readable.
TEST(CliSecretsTest, TheMaskDoesNotTellTheSecretsLength) {
  for (const std::string& password : std::vector<std::string>{"abc", "s3cret!!", std::string(40, 'p')}) {
    // The login is passed as a separate argument and the token attached with "=", so both forms
    // are shortened in one call and the second must be found after the first has moved it.
    const std::string login = "alice@example.com," + password;
    for (const std::string& token : std::vector<std::string>{"hf_abc", "hf_" + std::string(34, 't')}) {
      const std::string attached = "--install-hf-token=" + token;
      EXPECT_EQ(hidden({"--login", login.c_str(), attached.c_str(), "--headless"}),
                "/opt/qiro/qiro --login alice@example.com,*** --install-hf-token=*** --headless")
          << password << " " << token;
    }
  }
  // A secret shorter than the mask has no room for it: each of its
  // characters is masked.
  EXPECT_EQ(hidden({"--login", "a@b.c,pw"}), "/opt/qiro/qiro --login a@b.c,**");
}

// Unlike the argument memory, the debug form masks the whole login, address included. The worker
// text is no secret and is shown with its quotes and backslash escaped.
TEST(CliDebugTest, DebugFormShowsFieldsInOrderAndHidesSecrets) {
  EXPECT_EQ(cli_args_debug(Args{}),
            "Args { headless: false, serve: None, serve_nel_cloud: None, download_images: None, login: None, "
            "list_farms: false, create_worker: None, install_hf_token: None }");
  // Designated initialisers must follow the declaration order of the fields in Args.
  Args a{.headless = true,
         .serve = true,
         .serve_nel_cloud = false,
         .download_images = true,
         .login = "me@example.com,p4ss",
         .list_farms = true,
         .create_worker = "my \"box\"\\,7",
         .install_hf_token = "hf_abc"};
  EXPECT_EQ(cli_args_debug(a),
            "Args { headless: true, serve: Some(true), serve_nel_cloud: Some(false), download_images: Some(true), "
            "login: Some(\"***\"), list_farms: true, create_worker: Some(\"my \\\"box\\\"\\\\,7\"), "
            "install_hf_token: Some(\"***\") }");
}

TEST(CliHelpTest, HelpTextListsSwitchesInOrder) {
  // The help case above compares the parser's message with this same function, so only this
  // literal fixes the wording. The text ends without a newline.
  EXPECT_EQ(cli_help_text(),
            "QIRO Desktop App\n"
            "\n"
            "Usage: qiro [OPTIONS]\n"
            "\n"
            "Options:\n"
            "      --headless\n"
            "      --serve <SERVE>                      [possible values: true, false]\n"
            "      --serve-nel-cloud <SERVE_NEL_CLOUD>  [possible values: true, false]\n"
            "      --download-images <DOWNLOAD_IMAGES>  [possible values: true, false]\n"
            "      --login <LOGIN>\n"
            "      --list-farms\n"
            "      --create-worker [<CREATE_WORKER>]    worker_name,farm_id Creates a new worker as part of a farm\n"
            "      --install-hf-token <INSTALL_HF_TOKEN>\n"
            "  -h, --help                               Print help\n"
            "  -V, --version                            Print version");
}

}  // namespace
}  // namespace qiro::app
