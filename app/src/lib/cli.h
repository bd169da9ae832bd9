#pragma once
// The program's command line: long switches only, no positional arguments.

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qiro::app {

inline constexpr const char* kProgramName = "qiro";
inline constexpr const char* kProgramVersion = "0.12.0";
inline constexpr const char* kProgramAbout = "QIRO Desktop App";

// The parsed command line; fields in declaration order are the switches'
// order in the help text and in the debugging form.
struct Args {
  bool headless = false;
  std::optional<bool> serve;
  std::optional<bool> serve_nel_cloud;
  std::optional<bool> download_images;
  // "email,password": a secret, never printed.
  std::optional<std::string> login;
  bool list_farms = false;
  // "worker_name,farm_id"; the empty text when the switch came without value.
  std::optional<std::string> create_worker;
  // A model-hub access token: a secret, never printed.
  std::optional<std::string> install_hf_token;

  bool operator==(const Args&) const = default;
};

enum class CliErrorKind {
  // The help switch: `message` is the help text.
  kHelp,
  // The version switch: `message` is the version text.
  kVersion,
  // Anything the definition does not accept.
  kInvalid,
};

// A parse failure, or a help or version request, with the text to print.
struct CliError {
  CliErrorKind kind;
  std::string message;
};

// Parses `args`, the program's path first. Prints nothing. When the list
// holds a secret switch, no text of the list is quoted in an error message.
std::expected<Args, CliError> cli_parse(const std::vector<std::string>& args);

// "Args { headless: false, serve: None, … }", with `login` and
// `install_hf_token` shown as Some("***") when present.
std::string cli_args_debug(const Args& args);

// The help text (about, usage, switches).
std::string cli_help_text();

// Whether `arg` is one of the switches whose value is a secret, written bare
// ("--login") or with an attached value ("--login=…"); `attached` tells which.
bool is_secret_switch(const std::string& arg, bool* attached = nullptr);

// Hides, in the process's own argument memory (what /proc/PID/cmdline and
// the process list show), the secret part of each secret switch's value:
// the password of `--login` (after its first comma; the whole value when it
// has none) and the whole `--install-hf-token`. Each becomes "***" whatever
// its length (a secret of one or two characters: one "*" each, having no
// room for more); the arguments are packed together again and the room left
// over at the end is NULs, so the rest stays readable and `argv` points at
// the texts where they now are. Values are found as `cli_parse` finds them
// (deep links skipped). Call it once the arguments have been copied; `argv`
// holds `argc` texts, the program's path first.
void hide_secret_values(int argc, char** argv);

}  // namespace qiro::app
