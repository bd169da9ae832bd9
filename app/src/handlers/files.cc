// The commands on the data root's folders and the render files in them.
//
// Every path that comes from the page is confined: listings to the data
// root, moves and projects to its renders folder, sizes to the data root or
// the model cache, deletes to below the renders folder or the model cache.
// The data root, the renders folder and the cache folder themselves are
// never removed, and a symbolic link that leads out is refused.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "files/confine.h"
#include "files/listing.h"
#include "files/open_path.h"
#include "files/read_dir.h"
#include "handlers/handlers.h"
#include "lib/console.h"
#include "lib/debug_format.h"
#include "qiro/base/try.h"
#include "qiro/core/integrations/diffusers/diffusers.h"
#include "qiro/hub/cache.h"
#include "qiro/json/writer.h"
#include "qiro/os/utf8.h"
#include "qiro/os/debug_text.h"

namespace qiro::app {

namespace {

using Paths = std::expected<std::vector<std::string>, std::string>;

std::string strip_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

CommandReply reply_paths(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ',';
    json::append_string(out, paths[i]);
  }
  out += ']';
  return reply_json(std::move(out));
}

std::string renders_of(const std::string& root) { return join_path(root, "renders"); }

// The last component of `path`, or empty when it has none that names a file.
std::string_view file_name(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == ".." || name == "/") return {};
  return name;
}

std::string errno_text(const std::string& path) { return fmt::format("{}: {}", path, os_error_text(errno)); }

// The folders that a path from the page must stay in.
enum class Within {
  kDataRoot,
  // What a size may be read of: the data root, or the model cache, where
  // the page reads a downloading model file's size.
  kDataRootOrModelCache,
  // Below the renders folder, never the folder itself: a render file.
  kBelowRenders,
  // What a delete may act on: below the renders folder or below the model
  // cache (a model's files), never either folder itself.
  kDeletable,
};

// `path` confined to `folder`, which it must lie below, not be.
std::expected<std::string, std::string> strictly_below(const std::string& folder, std::string_view path) {
  auto inside = confine_path(folder, path);
  if (!inside) return inside;
  if (*inside == strip_trailing_slashes(folder)) {
    return std::unexpected(fmt::format("The folder {} cannot be deleted", *inside));
  }
  return inside;
}

// `path` confined to `within` of the data root `root`. A path refused by
// the data root's folder and by the model cache answers the data root's
// refusal.
std::expected<std::string, std::string> confined(const std::string& root, std::string_view path, Within within) {
  const bool below_renders = within == Within::kBelowRenders || within == Within::kDeletable;
  auto own = below_renders ? strictly_below(renders_of(root), path) : confine_path(root, path);
  if (own || within == Within::kDataRoot || within == Within::kBelowRenders) return own;
  // Only an absolute path can name a file of the cache: a relative one is
  // taken from the data root's folder.
  if (!path.starts_with('/')) return own;
  auto cache = hub::hub_cache_dir();
  if (!cache) return own;
  auto in_cache = within == Within::kDeletable ? strictly_below(*cache, path) : confine_path(*cache, path);
  return in_cache ? in_cache : own;
}

// What a refused path answers: the refusal, or the command's own wrapping
// of it.
using Refusal = std::string (*)(const std::string& given, const std::string& why);
std::string as_is(const std::string&, const std::string& why) { return why; }

// The one pattern of the commands that take a path: read the text argument
// `key`, confine it to `within` on the blocking pool, and hand `act` the
// confined path and the text as given. Nothing is touched for a path that
// is refused.
template <class Act>
runtime::Task<CommandReply> on_confined_path(CommandContext& ctx, const char* key, Within within, Act act,
                                             Refusal refused = as_is) {
  QIRO_CO_TRY(path, ctx.text(key));
  QIRO_CO_TRY(root, ctx.data_root());
  auto job = [root, path, within, act = std::move(act), refused]() -> CommandReply {
    auto inside = confined(root, path, within);
    if (!inside) return std::unexpected(refused(path, inside.error()));
    return act(*inside, path);
  };
  co_return co_await blocking(ctx, std::move(job));
}

runtime::Task<CommandReply> app_dir(CommandContext& ctx) {
  QIRO_CO_TRY(root, ctx.data_root());
  co_return reply_string(strip_trailing_slashes(root));
}

// list_render_dir, list_loras_dir and list_app_sub_dir: `dir` below the data
// root, then `sub` below that.
CommandReply list_below(const std::string& root, std::string_view dir, const std::optional<std::string>& sub) {
  auto folder = confined(root, dir, Within::kDataRoot);
  if (!folder) return std::unexpected(folder.error());
  if (sub) {
    folder = confine_path(*folder, *sub);
    if (!folder) return std::unexpected(folder.error());
  }
  auto paths = list_files(*folder);
  if (!paths) return std::unexpected("No render dir " + paths.error());
  return reply_paths(*paths);
}

// `dir` is the command's fixed folder, or empty to read it from the
// argument "dir".
runtime::Task<CommandReply> list_app_folder(CommandContext& ctx, std::string dir) {
  if (dir.empty()) {
    QIRO_CO_TRY(given, ctx.text("dir"));
    dir = std::move(given);
  }
  QIRO_CO_TRY(sub, ctx.optional_text("subDir"));
  QIRO_CO_TRY(root, ctx.data_root());
  auto job = [root, dir = std::move(dir), sub]() { return list_below(root, dir, sub); };
  co_return co_await blocking(ctx, std::move(job));
}

runtime::Task<CommandReply> list_render_dir(CommandContext& ctx) { return list_app_folder(ctx, "renders"); }
runtime::Task<CommandReply> list_loras_dir(CommandContext& ctx) { return list_app_folder(ctx, "loras"); }
runtime::Task<CommandReply> list_app_sub_dir(CommandContext& ctx) { return list_app_folder(ctx, ""); }

runtime::Task<CommandReply> list_any(CommandContext& ctx, bool folders) {
  return on_confined_path(ctx, "path", Within::kDataRoot, [folders](const std::string& folder, const std::string&) {
    auto paths = folders ? list_subdirectories(folder) : list_files(folder);
    if (!paths) return CommandReply(std::unexpected(paths.error()));
    return reply_paths(*paths);
  });
}

runtime::Task<CommandReply> list_dir(CommandContext& ctx) { return list_any(ctx, false); }
runtime::Task<CommandReply> list_directories(CommandContext& ctx) { return list_any(ctx, true); }

runtime::Task<CommandReply> list_render_directories(CommandContext& ctx) {
  QIRO_CO_TRY(full, ctx.boolean("full"));
  QIRO_CO_TRY(root, ctx.data_root());
  auto job = [root, full]() -> CommandReply {
    QIRO_TRY(paths, list_subdirectories(join_path(root, "renders/")));
    if (!full) {
      for (auto& p : paths) p = std::string(file_name(p));
    }
    return reply_paths(paths);
  };
  co_return co_await blocking(ctx, std::move(job));
}

// Moves `from` to `to` keeping its content and modification time. A rename
// within one file system; across file systems a copy to a temporary name
// beside the target, renamed over it, before the source goes. On failure
// the source is untouched.
std::expected<void, std::string> move_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) return std::unexpected(os_error_text(errno));
  namespace fs = std::filesystem;
  const std::string temp = to + ".qiro-move";
  std::error_code ec;
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::last_write_time(temp, fs::last_write_time(from, ec), ec);
  if (!ec) fs::rename(temp, to, ec);
  if (ec) {
    fs::remove(temp);
    return std::unexpected(ec.message());
  }
  fs::remove(from, ec);
  return {};
}

CommandReply move_to_project_on_disk(const std::string& root, const std::string& file, const std::string& project) {
  const std::string renders = renders_of(root);
  QIRO_TRY(source, confine_path(renders, file));
  const std::string_view name = file_name(source);
  if (name.empty() || source == strip_trailing_slashes(renders)) {
    return std::unexpected(fmt::format("{} names no file to move", file));
  }
  auto folder = confine_path(renders, project == "/" ? "" : project);
  if (!folder) return std::unexpected(folder.error());
  const std::string target = join_path(*folder, name);
  struct stat from, to;
  if (::lstat(source.c_str(), &from) != 0) return std::unexpected(errno_text(source));
  if (!S_ISREG(from.st_mode)) return std::unexpected(fmt::format("{} is not a file", file));
  // Moving a file onto itself would truncate it when copied; it is refused.
  if (::stat(target.c_str(), &to) == 0 && to.st_dev == from.st_dev && to.st_ino == from.st_ino) {
    return std::unexpected(fmt::format("{} is already in {}", file, *folder));
  }
  struct stat dir;
  if (::stat(folder->c_str(), &dir) != 0) return std::unexpected(errno_text(*folder));
  if (!S_ISDIR(dir.st_mode)) return std::unexpected(fmt::format("{} is not a folder", *folder));
  QIRO_TRY_VOID(move_file(source, target));
  return reply_string(target);
}

runtime::Task<CommandReply> move_to_project(CommandContext& ctx) {
  QIRO_CO_TRY(file, ctx.text("file"));
  QIRO_CO_TRY(project, ctx.text("project"));
  QIRO_CO_TRY(root, ctx.data_root());
  auto job = [root, file, project]() {
    return move_to_project_on_disk(root, file, project);
  };
  co_return co_await blocking(ctx, std::move(job));
}

// A project is one folder directly below the renders folder.
std::expected<void, std::string> check_project_name(std::string_view project) {
  if (project.empty() || project == "." || project == ".." || project.find('/') != std::string_view::npos ||
      project.find('\0') != std::string_view::npos) {
    return std::unexpected(fmt::format("{} is not a project name: use one folder name", os::debug_quoted(project)));
  }
  return {};
}

runtime::Task<CommandReply> create_render_project(CommandContext& ctx) {
  QIRO_CO_TRY(project, ctx.text("project"));
  QIRO_CO_TRY(root, ctx.data_root());
  auto job = [root, project]() -> CommandReply {
    QIRO_TRY_VOID(check_project_name(project));
    const std::string renders = join_path(root, "renders/");
    QIRO_TRY_VOID(confine_path(renders, project));
    const std::string folder = renders + project;
    auto listing = read_dir_or_create(folder);
    if (!listing) return std::unexpected(os_error_text(listing.error()));
    return reply_string(folder);
  };
  co_return co_await blocking(ctx, std::move(job));
}

runtime::Task<CommandReply> file_metadata(CommandContext& ctx) {
  return on_confined_path(ctx, "path", Within::kDataRootOrModelCache, [](const std::string& path, const std::string&) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return CommandReply(std::unexpected(os_error_text(errno)));
    std::string out = "{\"size\":";
    json::append_u64(out, static_cast<uint64_t>(st.st_size));
    out += '}';
    return reply_json(std::move(out));
  });
}

runtime::Task<CommandReply> delete_file(CommandContext& ctx) {
  return on_confined_path(ctx, "path", Within::kDeletable, [](const std::string& path, const std::string&) {
    // unlink refuses a folder, as a file delete must.
    if (::unlink(path.c_str()) != 0) return CommandReply(std::unexpected(os_error_text(errno)));
    return reply_null();
  });
}

runtime::Task<CommandReply> delete_directory(CommandContext& ctx) {
  return on_confined_path(ctx, "path", Within::kDeletable, [](const std::string& path, const std::string&) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return CommandReply(std::unexpected(os_error_text(errno)));
    if (!S_ISDIR(st.st_mode)) return CommandReply(std::unexpected(os_error_text(ENOTDIR)));
    // remove_all takes links inside as links and leaves their targets.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return CommandReply(std::unexpected(ec.message()));
    return reply_null();
  });
}

runtime::Task<CommandReply> delete_render_file(CommandContext& ctx) {
  return on_confined_path(ctx, "file", Within::kBelowRenders, [](const std::string& path, const std::string&) {
    // The outcome of the removal is not reported: a file already gone is
    // what the caller wanted.
    ::unlink(path.c_str());
    return reply_null();
  });
}

std::string opening_failed(const std::string& given, const std::string& why) {
  return fmt::format("An error occurred when opening '{}': {}", given, why);
}

runtime::Task<CommandReply> open_file_in_app(CommandContext& ctx) {
  return on_confined_path(
      ctx, "path", Within::kDataRoot,
      [](const std::string& path, const std::string& given) -> CommandReply {
        auto opened = open_with_default_app(path);
        if (!opened) return std::unexpected(opening_failed(given, opened.error()));
        return reply_null();
      },
      opening_failed);
}

CommandReply open_finder(CommandContext& ctx) {
  QIRO_TRY(path, ctx.text("path"));
  QIRO_TRY(root, ctx.data_root());
  say("Opening in Finder: " + path);
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty() || !os::is_valid_utf8(folder)) folder = ".";
  auto inside = confined(root, folder, Within::kDataRoot);
  std::expected<void, std::string> opened = std::unexpected(inside ? std::string() : inside.error());
  if (inside) opened = open_with_default_app(*inside);
  if (!opened) return std::unexpected(fmt::format("Failed to open directory '{}': {}", folder, opened.error()));
  return reply_null();
}

runtime::Task<CommandReply> reset_venv(CommandContext& ctx) {
  QIRO_CO_TRY(root, ctx.data_root());
  auto job = [root]() -> CommandReply {
    // A set-up that failed in this process may run again now.
    diffusers::forget_python_setup_failure();
    const std::string venv = join_path(root, ".venv");
    struct stat st;
    if (::lstat(venv.c_str(), &st) != 0) return reply_null();
    std::string quoted = "\"";
    for (char c : venv) quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
    say("remove venv " + quoted + "\"");
    std::error_code ec;
    std::filesystem::remove_all(venv, ec);
    if (ec) say(ec.message());
    return reply_null();
  };
  co_return co_await blocking(ctx, std::move(job));
}

}  // namespace

void bind_files_commands(CommandTable& table) {
  table.bind("app_dir", app_dir);
  table.bind("list_render_dir", list_render_dir);
  table.bind("list_loras_dir", list_loras_dir);
  table.bind("list_app_sub_dir", list_app_sub_dir);
  table.bind("list_dir", list_dir);
  table.bind("list_directories", list_directories);
  table.bind("list_render_directories", list_render_directories);
  table.bind("move_to_project", move_to_project);
  table.bind("create_render_project", create_render_project);
  table.bind("file_metadata", file_metadata);
  table.bind("delete_file", delete_file);
  table.bind("delete_directory", delete_directory);
  table.bind("delete_render_file", delete_render_file);
  table.bind("open_file_in_app", open_file_in_app);
  table.bind_immediate("open_finder", open_finder);
  table.bind("reset_venv", reset_venv);
}

}  // namespace qiro::app
