/*
 * Parses the program's switches, builds the help and error texts, and hides secret values in the
 * process's argument memory. One table of switches drives the parsing, the usage forms and the
 * help rows, while the parser's name comparisons link each switch to its field in the result.
 * Parsing stops at the first problem, and help and version requests leave by the same error path
 * under their own kinds. The hiding step follows the parser's rules for which argument is a value,
 * so a change to one has to be carried over to the other.
 */
#include "lib/cli.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "lib/debug_format.h"
#include "qiro/os/debug_text.h"

namespace qiro::app {

namespace {

enum class ValueKind {
  kFlag,          // no value
  kBool,          // exactly one value: "true" or "false"
  kText,          // exactly one value, any text
  kOptionalText,  // zero or one value; the empty text when none is given
};

struct SwitchDef {
  std::string_view long_name;
  std::string_view value_name;  // empty for flags
  ValueKind kind;
  std::string_view help;
};

// A new switch also needs its assignment in `take`; with a row alone, a switch that takes a value
// would be accepted and its value dropped.
constexpr std::array<SwitchDef, 8> kSwitches = {{
    {"headless", "", ValueKind::kFlag, ""},
    {"serve", "SERVE", ValueKind::kBool, ""},
    {"serve-nel-cloud", "SERVE_NEL_CLOUD", ValueKind::kBool, ""},
    {"download-images", "DOWNLOAD_IMAGES", ValueKind::kBool, ""},
    {"login", "LOGIN", ValueKind::kText, ""},
    {"list-farms", "", ValueKind::kFlag, ""},
    {"create-worker", "CREATE_WORKER", ValueKind::kOptionalText,
     "worker_name,farm_id Creates a new worker as part of a farm"},
    {"install-hf-token", "INSTALL_HF_TOKEN", ValueKind::kText, ""},
}};

constexpr std::string_view kPossibleBools = "[possible values: true, false]";
constexpr std::string_view kSecretMask = "***";

// "--serve <SERVE>", "--create-worker [<CREATE_WORKER>]", "--headless".
std::string switch_display(const SwitchDef& def) {
  // The default covers kBool and kText, which both demand a value and so show it without brackets.
  switch (def.kind) {
    case ValueKind::kFlag: return fmt::format("--{}", def.long_name);
    case ValueKind::kOptionalText: return fmt::format("--{} [<{}>]", def.long_name, def.value_name);
    default: return fmt::format("--{} <{}>", def.long_name, def.value_name);
  }
}

std::string with_usage(std::string first_lines) {
  return fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.", first_lines,
                     kProgramName);
}

CliError invalid(std::string first_lines) { return {CliErrorKind::kInvalid, with_usage(std::move(first_lines))}; }

// A following argument is taken as a value unless it looks like a switch.
bool looks_like_switch(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

class Parser {
 public:
  explicit Parser(const std::vector<std::string>& args) : args_(args) {
    // Decided over the whole command line before parsing, because the argument an error quotes may
    // be part of a secret: in `--login a b` the stray "b" is reported as "***". The first argument
    // is the program's name and is skipped, unless the list is empty and there is nothing to step
    // over.
    mask_ = std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(),
                        [](const std::string& a) { return is_secret_switch(a); });
  }

  std::expected<Args, CliError> parse() {
    for (size_t i = 1; i < args_.size(); ++i) {
      const std::string& arg = args_[i];
      if (arg == "--") {
        // There are no positional arguments, so anything after "--" is an error, while a closing
        // "--" alone is accepted.
        if (i + 1 < args_.size()) return std::unexpected(unexpected_argument(args_[i + 1]));
        break;
      }
      if (arg.starts_with("--")) {
        std::string_view body = std::string_view(arg).substr(2);
        // Kept optional to tell `--login=`, which supplies an empty value, from `--login`, which
        // supplies none. The split is at the first equals sign, so `--login=a=b` has the value
        // "a=b".
        std::optional<std::string> attached;
        if (auto eq = body.find('='); eq != std::string_view::npos) {
          attached = std::string(body.substr(eq + 1));
          body = body.substr(0, eq);
        }
        // These end the parse at once, even after valid switches, but an error further left on the
        // line is reported first.
        if (body == "help" || body == "version") {
          if (attached) return std::unexpected(unexpected_value(*attached, "--" + std::string(body)));
          return std::unexpected(body == "help" ? help() : version());
        }
        auto def = std::find_if(kSwitches.begin(), kSwitches.end(),
                                [&](const SwitchDef& d) { return d.long_name == body; });
        if (body.empty() || def == kSwitches.end()) return std::unexpected(unexpected_argument(arg));
        // `i` is passed by reference: when the value is a separate argument, `take` moves past it
        // and the loop does not read it as a switch.
        if (auto failed = take(*def, attached, i)) return std::unexpected(*failed);
        continue;
      }
      if (arg == "-h") return std::unexpected(help());
      if (arg == "-V") return std::unexpected(version());
      return std::unexpected(unexpected_argument(arg));
    }
    return args_out_;
  }

 private:
  std::string shown(const std::string& text) const { return mask_ ? std::string(kSecretMask) : text; }

  CliError unexpected_argument(const std::string& arg) const {
    return invalid(fmt::format("unexpected argument '{}' found", shown(arg)));
  }
  CliError unexpected_value(const std::string& value, const std::string& display) const {
    return invalid(fmt::format("unexpected value '{}' for '{}' found; no more were expected", shown(value), display));
  }
  static CliError help() { return {CliErrorKind::kHelp, cli_help_text()}; }
  static CliError version() { return {CliErrorKind::kVersion, fmt::format("{} {}", kProgramName, kProgramVersion)}; }

  // Takes the switch `def` at position `i` (advancing `i` past a separate
  // value); the failure to report, if any.
  std::optional<CliError> take(const SwitchDef& def, const std::optional<std::string>& attached, size_t& i) {
    std::string display = switch_display(def);
    // Repeating a switch is refused even with the same value. The set holds views into the
    // constant table, so they stay valid.
    if (!seen_.insert(def.long_name).second) {
      return invalid(fmt::format("the argument '{}' cannot be used multiple times", display));
    }
    // The choice below treats each flag other than "headless" as "list-farms"; a further flag
    // needs a case of its own.
    if (def.kind == ValueKind::kFlag) {
      if (attached) return unexpected_value(*attached, display);
      (def.long_name == "headless" ? args_out_.headless : args_out_.list_farms) = true;
      return std::nullopt;
    }
    bool has_value = attached.has_value();
    std::string value = attached.value_or("");
    // In `--create-worker -x` the "-x" is left for the main loop, whereas a lone "-" is taken as
    // the value. An attached value is not tested, so `--login=-x` works.
    if (!has_value && i + 1 < args_.size() && !looks_like_switch(args_[i + 1])) {
      value = args_[++i];
      has_value = true;
    }
    // An optional value that is missing passes on as the empty text, so the field is set but
    // empty, which differs from the switch not being given.
    if (!has_value && def.kind != ValueKind::kOptionalText) {
      std::string first = fmt::format("a value is required for '{}' but none was supplied", display);
      if (def.kind == ValueKind::kBool) first += fmt::format("\n  {}", kPossibleBools);
      return invalid(std::move(first));
    }
    if (def.kind == ValueKind::kBool) {
      // The match is exact: "True", "1" and the empty value of `--serve=` are all refused.
      if (value != "true" && value != "false") {
        return invalid(fmt::format("invalid value '{}' for '{}'\n  {}", shown(value), display, kPossibleBools));
      }
      bool b = value == "true";
      if (def.long_name == "serve") args_out_.serve = b;
      if (def.long_name == "serve-nel-cloud") args_out_.serve_nel_cloud = b;
      if (def.long_name == "download-images") args_out_.download_images = b;
      return std::nullopt;
    }
    if (def.long_name == "login") args_out_.login = value;
    if (def.long_name == "create-worker") args_out_.create_worker = value;
    if (def.long_name == "install-hf-token") args_out_.install_hf_token = value;
    return std::nullopt;
  }

  // Held by reference, so the argument list must outlive the parser.
  const std::vector<std::string>& args_;
  bool mask_ = false;
  std::set<std::string_view> seen_;
  Args args_out_;
};

std::string debug_optional_bool(const std::optional<bool>& v) {
  if (!v) return "None";
  return *v ? "Some(true)" : "Some(false)";
}

// A secret's presence still shows: a set one prints as Some("***"), even if its text is empty, and
// an unset one as None.
std::string debug_optional_text(const std::optional<std::string>& v, bool secret) {
  if (!v) return "None";
  return fmt::format("Some({})", os::debug_quoted(secret ? std::string(kSecretMask) : *v));
}

}  // namespace

// The character after the name must be an equals sign, so `--login-x` does not match. `attached`
// may be null and is written only when the result is true.
bool is_secret_switch(const std::string& arg, bool* attached) {
  for (std::string_view name : {"--login", "--install-hf-token"}) {
    if (arg == name) {
      if (attached) *attached = false;
      return true;
    }
    if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
      if (attached) *attached = true;
      return true;
    }
  }
  return false;
}

std::expected<Args, CliError> cli_parse(const std::vector<std::string>& args) { return Parser(args).parse(); }

void hide_secret_values(int argc, char** argv) {
  if (argc <= 0 || argv == nullptr) return;
  // The later steps measure and copy every argument, so a null entry among them means leaving the
  // memory alone.
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) return;
  }
  // The arguments the parser sees: deep links are removed before it runs.
  std::vector<int> seen;
  for (int i = 1; i < argc; ++i) {
    if (!std::string_view(argv[i]).starts_with("qiro://")) seen.push_back(i);
  }
  // Each argument as it is to be shown: a secret becomes the fixed mask, so
  // that the process list does not tell its length either.
  std::vector<std::string> shown(argv, argv + argc);
  bool changed = false;
  for (size_t k = 0; k < seen.size(); ++k) {
    const std::string& arg = shown[seen[k]];
    bool attached = false;
    if (!is_secret_switch(arg, &attached)) continue;
    int at = seen[k];
    size_t from = 0;
    if (attached) {
      from = arg.find('=') + 1;
    } else if (k + 1 < seen.size() && !looks_like_switch(shown[seen[k + 1]])) {
      // Moves past the value as the parser does, so that it is not examined as a switch itself.
      at = seen[++k];
    } else {
      continue;
    }
    std::string& value = shown[at];
    // The part up to the first comma stays readable: `--login=user,pass1` becomes
    // `--login=user,***`. Without a comma the whole value is masked.
    if (arg.starts_with("--login")) {
      if (const size_t comma = value.find(',', from); comma != std::string::npos) from = comma + 1;
    }
    const size_t length = value.size() - from;
    // Nothing follows the comma or the equals sign, so there is nothing to hide. A secret of two
    // characters becomes "**".
    if (length == 0) continue;
    // The mask never takes more room than the secret had.
    value.replace(from, length, length >= kSecretMask.size() ? std::string(kSecretMask) : std::string(length, '*'));
    changed = true;
  }
  if (!changed) return;
  // The kernel lays the arguments out one after the other, each with its
  // NUL; the process list reads that memory from the first to the end of
  // the last. Written back packed, with the freed room at the end as NULs
  // (which the process list does not show), the mask is all it shows.
  bool packed = true;
  // Packed means that each argument starts right after the NUL of the one before it.
  for (int i = 1; i < argc && packed; ++i) packed = argv[i] == argv[i - 1] + std::strlen(argv[i - 1]) + 1;
  if (packed) {
    char* const begin = argv[0];
    // Taken before the loop, which changes the pointers this end is computed from.
    char* const end = argv[argc - 1] + std::strlen(argv[argc - 1]) + 1;
    char* at = begin;
    // The texts come from the copies in `shown`, so overwriting the old memory loses nothing, and
    // none is longer than its original, so writing stays within the block. With "a,secret" cut to
    // "a,***", later arguments move three bytes forward and three NULs fill the end. Each pointer
    // is updated to its argument's new place.
    for (int i = 0; i < argc; ++i) {
      argv[i] = at;
      at = std::copy(shown[i].begin(), shown[i].end(), at);
      *at++ = '\0';
    }
    std::fill(at, end, '\0');
    return;
  }
  // Laid out some other way: each argument in its own place, its freed room
  // as NULs.
  for (int i = 0; i < argc; ++i) {
    // The old length is the limit for writing; the NUL behind it is left in place and still ends
    // the text.
    const size_t room = std::strlen(argv[i]);
    if (shown[i].size() == room) {
      std::copy(shown[i].begin(), shown[i].end(), argv[i]);
      continue;
    }
    char* at = std::copy(shown[i].begin(), shown[i].end(), argv[i]);
    std::fill(at, argv[i] + room, '\0');
  }
}

std::string cli_help_text() {
  struct Row {
    std::string left, help;
  };
  std::vector<Row> rows;
  for (const auto& def : kSwitches) {
    std::string help(def.help);
    if (def.kind == ValueKind::kBool) help = std::string(kPossibleBools);
    // Six spaces put the long names under those of the last two rows, where "  -h, " takes the
    // same room.
    rows.push_back({"      " + switch_display(def), help});
  }
  rows.push_back({"  -h, --help", "Print help"});
  rows.push_back({"  -V, --version", "Print version"});
  size_t width = 0;
  // Rows without help text do not widen the column.
  for (const auto& r : rows) {
    // `--install-hf-token` has the longest left side, 43 characters, but no help, so the width is
    // 41, from `--serve-nel-cloud`.
    if (!r.help.empty()) width = std::max(width, r.left.size());
  }
  std::string out = fmt::format("{}\n\nUsage: {} [OPTIONS]\n\nOptions:", kProgramAbout, kProgramName);
  for (const auto& r : rows) {
    out += "\n" + r.left;
    // Cannot go below zero, since each row with help was counted in the width. For `-h, --help`,
    // 12 characters with its indent, it gives 41 + 2 - 12 = 31 spaces.
    if (!r.help.empty()) out += std::string(width + 2 - r.left.size(), ' ') + r.help;
  }
  return out;
}

// The login is masked whole here, including the part before the comma that the process list keeps.
std::string cli_args_debug(const Args& a) {
  return fmt::format(
      "Args {{ headless: {}, serve: {}, serve_nel_cloud: {}, download_images: {}, login: {}, list_farms: {}, "
      "create_worker: {}, install_hf_token: {} }}",
      a.headless, debug_optional_bool(a.serve), debug_optional_bool(a.serve_nel_cloud),
      debug_optional_bool(a.download_images), debug_optional_text(a.login, true), a.list_farms,
      debug_optional_text(a.create_worker, false), debug_optional_text(a.install_hf_token, true));
}

}  // namespace qiro::app
