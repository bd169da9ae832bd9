/*
 * Answers the model-hub commands with JSON text: search, model details, file metadata and
 * downloads go over the network, while the cache and token commands work on local files. Apart
 * from the search, the network functions are coroutines that make a client, ask it for one fixed
 * revision and turn its error into plain text. The cache functions are ordinary blocking functions
 * that start from the hub cache folder. `bind_huggingface_commands` joins both kinds to the table:
 * it extracts the arguments, awaits the coroutines directly and hands the blocking functions to
 * `blocking`. Nothing is kept in this code between two calls.
 */
#include "handlers/huggingface.h"
#include "handlers/handlers.h"

#include <algorithm>
#include <filesystem>

#include <boost/asio/this_coro.hpp>

#include "files/listing.h"
#include "huggingface/model_details.h"
#include "huggingface/search.h"
#include "huggingface/token.h"
#include "lib/console.h"
#include "lib/debug_format.h"
#include "qiro/base/try.h"
#include "qiro/hub/cache.h"
#include "qiro/hub/progress.h"
#include "qiro/json/writer.h"
#include "qiro/os/utf8.h"
#include "qiro/os/debug_text.h"

namespace qiro::app {

namespace {

using runtime::Task;

// The revision asked for wherever a client is made here; none of the commands takes a revision
// argument.
constexpr std::string_view kMain = "main";

// A complete JSON value: the writer adds the quotes and the escapes, so callers must not quote the
// result again.
std::string json_string(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// The comma goes in front of each element but the first, so an empty list gives [] and two names
// give ["a","b"].
std::string json_strings(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    json::append_string(out, list[i]);
  }
  out.push_back(']');
  return out;
}

// A coroutine because the client needs the executor it will run on, and that is taken from the
// running coroutine. The options are read again on each call; when they cannot be read, the error
// returns before a client exists.
Task<hub::HubResult<hub::HubClient>> make_client() {
  QIRO_CO_TRY(options, hub::default_client_options());
  co_return hub::HubClient::create(co_await boost::asio::this_coro::executor, std::move(options));
}

// Keeps empty parts: "a/b" gives two parts, "a//b" gives three with an empty one in the middle,
// and "" gives one empty part. The result therefore holds at least one element, but a caller has
// to check the size before it reads the second.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    // With no separator left the length is npos, which makes `substr` take the rest of the text.
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// The cache folder, with both ways of failing turned into text. The UTF-8 check is needed because
// paths built on this folder are put into JSON answers.
std::expected<std::string, std::string> cache_dir_text() {
  auto dir = hub::hub_cache_dir();
  if (!dir) return std::unexpected(hub::cache_dir_error_text(dir.error()));
  if (!os::is_valid_utf8(*dir)) return std::unexpected(hub::cache_dir_error_text(hub::CacheDirError::kNotUnicode));
  return *dir;
}

}  // namespace

// The search goes through `hub_api_client()` rather than `make_client`, and the parameters are
// moved in because nothing here reads them afterwards.
Task<CommandReply> hf_list_models(core::ModelsListParams params) {
  auto list = co_await list_models(hub_api_client(), std::move(params));
  if (!list) co_return std::unexpected(list.error().text());
  co_return write_model_list(*list);
}

// Fetching and decoding fail separately: `model_info` gives the raw body and
// `read_hub_model_details` turns it into a record. In both cases the detailed debug form goes to
// the console and the caller gets the shorter text.
Task<CommandReply> hf_model_info(std::string reponame) {
  auto client = co_await make_client();
  if (!client) co_return std::unexpected(client.error().text());
  auto body = co_await client->model_info(reponame, std::string(kMain));
  if (!body) {
    say("error getting model info " + body.error().debug());
    co_return std::unexpected(body.error().text());
  }
  auto details = read_hub_model_details(*body);
  if (!details) {
    // The reader's message goes to the line only; the answer is the
    // client's text for an undecodable body.
    hub::HubError e{hub::HubError::Kind::kRequest, "error decoding response body"};
    say("error getting model info " + e.debug() + ": " + details.error().to_string());
    co_return std::unexpected(e.text());
  }
  co_return write_hub_model_details(*details);
}

// Answers the names alone, from one request. Sizes are not part of this answer, as they take a
// metadata request for each file, which is what `hf_repo_info` does.
Task<CommandReply> hf_repo_files(std::string reponame) {
  auto client = co_await make_client();
  if (!client) co_return std::unexpected(client.error().text());
  auto info = co_await client->repo_info(reponame, std::string(kMain));
  if (!info) co_return std::unexpected(info.error().text());
  co_return json_strings(info->files);
}

// The arguments are taken by value so that they live in the coroutine's own frame while it waits
// for the client. Shared by `hf_file_info`, which shows one file, and `hf_repo_info`, which adds
// up sizes.
Task<std::expected<hub::FileMetadata, std::string>> hf_file_metadata(std::string filename, std::string reponame) {
  auto client = co_await make_client();
  if (!client) co_return std::unexpected(client.error().text());
  auto meta = co_await client->file_metadata(std::move(reponame), std::string(kMain), std::move(filename));
  if (!meta) co_return std::unexpected(meta.error().text());
  co_return std::move(*meta);
}

// Adds up the size of the repository with one metadata request per file, so the time taken grows
// with the number of files: 30 files mean 31 requests, counting the listing.
Task<CommandReply> hf_repo_info(std::string reponame) {
  auto client = co_await make_client();
  if (!client) co_return std::unexpected(client.error().text());
  auto info = co_await client->repo_info(reponame, std::string(kMain));
  if (!info) co_return std::unexpected(info.error().text());
  std::uint64_t size = 0;
  // One file after another; a file whose metadata fails only lowers the sum.
  for (const auto& file : info->files) {
    // Both strings are copied into the call: `reponame` is needed again for the next file and for
    // the split after the loop.
    auto meta = co_await hf_file_metadata(file, reponame);
    if (meta) size += meta->size;
  }
  auto parts = split(reponame, '/');
  // Exactly two parts are accepted, as they fill "organization" and "model": "a/b" passes, while
  // "a" and "a/b/c" end here.
  if (parts.size() != 2) {
    say(" no repo found");
    co_return std::unexpected("No Repo Found");
  }
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("organization");
  w.string(parts[0]);
  w.key("model");
  w.string(parts[1]);
  w.key("size");
  w.u64(size);
  w.end_object();
  co_return out;
}

// A metadata failure leaves through the macro with the client's text, so the writer below starts
// only with a complete record.
Task<CommandReply> hf_file_info(std::string filename, std::string reponame) {
  QIRO_CO_TRY(meta, co_await hf_file_metadata(std::move(filename), std::move(reponame)));
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("commit_hash");
  w.string(meta.commit_hash);
  w.key("etag");
  w.string(meta.etag);
  w.key("size");
  w.u64(meta.size);
  w.end_object();
  co_return out;
}

// Waits for the whole download. The path is printed on the console and the answer is a JSON null;
// `hf_download_progress` can be asked meanwhile how far the file is.
Task<CommandReply> hf_download_file(std::string reponame, std::string filename) {
  auto client = co_await make_client();
  if (!client) co_return std::unexpected(client.error().text());
  auto path = co_await client->download(std::move(reponame), std::string(kMain), std::move(filename));
  if (!path) co_return std::unexpected(path.error().text());
  say("Downloaded to your HF .cache folder");
  say(" " + os::debug_quoted(*path));
  co_return "null";
}

namespace {

// Error text and marker in one: `hf_cached_repo_files` compares against it to tell "nothing
// cached" from a real failure. Keep both places on this constant, and keep the other errors of
// `snapshot_folder` different from it.
constexpr std::string_view kNotFound = "not found";

// The repository's snapshot folder: the newest folder in its "snapshots".
std::expected<std::string, std::string> snapshot_folder(const std::string& reponame) {
  // The folder lookup comes first, so a cache folder that cannot be determined is reported even
  // when the repository id is malformed too.
  QIRO_TRY(cache, cache_dir_text());
  auto parts = split(reponame, '/');
  // This check has to come before the second part is read. Parts after the second are ignored:
  // "a/b/c" is looked up as "a/b".
  if (parts.size() < 2)
    return std::unexpected("Invalid repository id " + os::debug_quoted(reponame) + ": expected owner/name");
  // The parts are checked before they become part of a path below the cache folder.
  if (!hub::is_valid_repo_part(parts[0]) || !hub::is_valid_repo_part(parts[1])) {
    return std::unexpected("Invalid repository id " + os::debug_quoted(reponame));
  }
  std::string snapshots = cache + "/" + hub::repo_folder_name(parts[0], parts[1]) + "/snapshots";
  std::error_code ec;
  // A missing folder is not an error for this overload: it returns false and leaves `ec` clear. A
  // set `ec` therefore means that the folder could not be examined, for example for want of
  // permission.
  bool exists = std::filesystem::exists(snapshots, ec);
  if (ec) return std::unexpected(ec.message());
  if (!exists) return std::unexpected(std::string(kNotFound));
  QIRO_TRY(list, list_subdirectories(snapshots));
  if (list.empty()) return std::unexpected(std::string(kNotFound));
  // The choice of snapshot rests on the order in which `list_subdirectories` returns the folders:
  // the first one wins.
  return list.front();
}

}  // namespace

// A repository that is not cached is an error here, unlike in `hf_cached_repo_files`, because
// there is no folder to name.
CommandReply hf_repo_to_local_folder(const std::string& reponame) {
  QIRO_TRY(folder, snapshot_folder(reponame));
  return json_string(folder);
}

// Only the "not found" outcome becomes an empty list; a malformed id or an unreadable folder stays
// an error.
CommandReply hf_cached_repo_files(const std::string& reponame) {
  auto folder = snapshot_folder(reponame);
  if (!folder) {
    if (folder.error() == kNotFound) return json_strings({});
    return std::unexpected(folder.error());
  }
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code ec;
  // Links to folders are not entered: a snapshot holds links to blobs only.
  fs::recursive_directory_iterator it(*folder, ec);
  // `increment(ec)` is used instead of `++` so that a failure ends the loop without throwing. The
  // check after the loop then tells a failed walk from a finished one.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A file is there once its link reaches a blob; a link left dangling
    // (its blob removed) is not.
    std::error_code kind;
    // The test follows links, so a link to a blob counts as a file. It has an error code of its
    // own: a dangling link written into `ec` would end the whole walk.
    if (!it->is_regular_file(kind)) continue;
    // Works on the text of the paths and does not resolve the link, so the name within the
    // snapshot is kept: a file "vae/config.json" below the folder gives just that.
    std::string name = it->path().lexically_relative(*folder).generic_string();
    // A name that is not UTF-8 cannot be put into the JSON answer and is left out.
    if (os::is_valid_utf8(name)) names.push_back(std::move(name));
  }
  if (ec) return std::unexpected("Cannot list " + os::debug_quoted(*folder) + ": " + ec.message());
  // Directory iteration has no fixed order; sorting gives the same answer for the same files.
  std::sort(names.begin(), names.end());
  return json_strings(names);
}

namespace {

// "owner/name" of a repository id as the other cache commands read it: the
// first two parts, each a valid name.
std::expected<std::string, std::string> cache_repo_id(const std::string& reponame) {
  // The size test stands first, and the `||` stops there, so the second part is not read when it
  // does not exist.
  auto parts = split(reponame, '/');
  if (parts.size() < 2 || !hub::is_valid_repo_part(parts[0]) || !hub::is_valid_repo_part(parts[1])) {
    return std::unexpected("Invalid repository id " + os::debug_quoted(reponame) + ": expected owner/name");
  }
  return parts[0] + "/" + parts[1];
}

// Writes one element; the caller must have opened the array.
void write_partial(json::Writer& w, const hub::PartialBlob& blob) {
  w.begin_object();
  w.key("etag");
  w.string(blob.etag);
  w.key("size");
  w.u64(blob.size);
  w.end_object();
}

}  // namespace

// Both lists are narrowed to one cache folder and one repository. An unfinished blob can appear in
// "running" and in "partial"; the etag, present in both, is what links the two entries.
CommandReply hf_download_progress(const std::string& reponame) {
  QIRO_TRY(cache, cache_dir_text());
  QIRO_TRY(repo, cache_repo_id(reponame));
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("running");
  w.begin_array();
  for (const auto& d : hub::running_downloads(cache, repo)) {
    w.begin_object();
    w.key("filename");
    w.string(d.path);
    w.key("etag");
    w.string(d.etag);
    w.key("done");
    w.u64(d.done);
    w.key("total");
    w.u64(d.total);
    w.key("rate");
    // Rounds to the nearest whole number instead of cutting off: 1023.6 + 0.5 is 1024.1, which is
    // written as 1024.
    w.u64(static_cast<std::uint64_t>(d.rate + 0.5));
    w.key("idle_ms");
    // A negative count is raised to 0 first, since -1 cast to an unsigned 64-bit number would show
    // as 18446744073709551615.
    w.u64(static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.idle.count())));
    w.end_object();
  }
  w.end_array();
  w.key("partial");
  w.begin_array();
  for (const auto& blob : hub::partial_blobs(cache, repo)) write_partial(w, blob);
  w.end_array();
  w.end_object();
  return out;
}

// The list of running downloads is taken once, before the walk, so that the folders are all
// measured against the same list.
CommandReply hf_incomplete_downloads() {
  QIRO_TRY(cache, cache_dir_text());
  const auto running = hub::running_downloads(cache);
  std::string out;
  json::Writer w(out);
  w.begin_array();
  // A cache folder that cannot be read (not made yet) holds nothing
  // incomplete.
  std::error_code ec;
  // When the folder cannot be opened the iterator equals `end` at once and the answer is an empty
  // array.
  for (std::filesystem::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (!it->is_directory(kind)) continue;
    const std::string folder = it->path().string();
    if (!os::is_valid_utf8(folder)) continue;
    const auto partial = hub::partial_blobs_in(folder);
    // Folders without partial files get no entry, so the answer names only what is unfinished.
    if (partial.empty()) continue;
    std::uint64_t bytes = 0, now = 0;
    for (const auto& blob : partial) {
      // A running download has received more than its file holds yet.
      std::uint64_t size = blob.size;
      for (const auto& d : running) {
        // The etag alone is not enough, as two repositories can hold the same blob; the download
        // must also belong to the folder being measured.
        if (d.etag == blob.etag && hub::repo_dir(cache, d.repo_id) == folder) {
          ++now;
          // The larger figure counts: with 4 MiB in the file and 6 MiB received, 6 MiB are added.
          // The `break` keeps a blob from being counted twice as running.
          size = std::max(size, d.done);
          break;
        }
      }
      bytes += size;
    }
    w.begin_object();
    w.key("folder");
    w.string(folder);
    w.key("files");
    // Counts running and resting partial files alike; "running" below says how many of them are
    // being downloaded now.
    w.u64(partial.size());
    w.key("bytes");
    w.u64(bytes);
    w.key("running");
    w.u64(now);
    w.end_object();
  }
  w.end_array();
  return out;
}

// An error from `list_subdirectories` is passed on here, whereas `hf_incomplete_downloads` answers
// an empty list for a cache folder it cannot open.
CommandReply list_huggingface_cache() {
  QIRO_TRY(cache, cache_dir_text());
  QIRO_TRY(list, list_subdirectories(cache));
  return json_strings(list);
}

CommandReply get_huggingface_token() {
  QIRO_TRY(token, load_hub_token());
  // The page never sees the secret itself.
  return json_string(mask_hub_token(token));
}

// Success answers a JSON null and does not echo the token; its masked form comes from
// `get_huggingface_token`.
CommandReply set_huggingface_token(const std::string& token) {
  QIRO_TRY_VOID(store_hub_token(token, true));
  return "null";
}

// The strings are the command and argument names callers must use. An argument that cannot be
// extracted ends the handler with an error text before any request or file access.
void bind_huggingface_commands(CommandTable& table) {
  table.bind("hf_list_models", [](CommandContext& ctx) -> runtime::Task<CommandReply> {
    QIRO_CO_TRY(params, ctx.record<core::ModelsListParams>("params", core::models_list_params_from_value));
    co_return co_await hf_list_models(std::move(params));
  });
  table.bind("hf_model_info", [](CommandContext& ctx) -> runtime::Task<CommandReply> {
    QIRO_CO_TRY(reponame, ctx.text("reponame"));
    co_return co_await hf_model_info(std::move(reponame));
  });
  table.bind("hf_repo_info", [](CommandContext& ctx) -> runtime::Task<CommandReply> {
    QIRO_CO_TRY(reponame, ctx.text("reponame"));
    co_return co_await hf_repo_info(std::move(reponame));
  });
  table.bind("hf_repo_files", [](CommandContext& ctx) -> runtime::Task<CommandReply> {
    QIRO_CO_TRY(reponame, ctx.text("reponame"));
    co_return co_await hf_repo_files(std::move(reponame));
  });
  table.bind("hf_file_info", [](CommandContext& ctx) -> runtime::Task<CommandReply> {
    QIRO_CO_TRY(filename, ctx.text("filename"));
    QIRO_CO_TRY(reponame, ctx.text("reponame"));
    co_return co_await hf_file_info(std::move(filename), std::move(reponame));
  });
  table.bind("hf_download_file", [](CommandContext& ctx) -> runtime::Task<CommandReply> {
    QIRO_CO_TRY(reponame, ctx.text("reponame"));
    QIRO_CO_TRY(filename, ctx.text("filename"));
    co_return co_await hf_download_file(std::move(reponame), std::move(filename));
  });
  // The cache and token commands touch only local files: the blocking pool.
  table.bind("hf_repo_to_local_folder", [](CommandContext& ctx) -> runtime::Task<CommandReply> {
    // The name is moved on into the job, which then owns its string and needs nothing from the
    // context when it runs on the pool.
    QIRO_CO_TRY(reponame, ctx.text("reponame"));
    // g++ 12 mishandles a lambda temporary inside co_await: name it.
    auto job = [reponame = std::move(reponame)] { return hf_repo_to_local_folder(reponame); };
    co_return co_await blocking(ctx, std::move(job));
  });
  table.bind("hf_cached_repo_files", [](CommandContext& ctx) -> runtime::Task<CommandReply> {
    QIRO_CO_TRY(reponame, ctx.text("reponame"));
    auto job = [reponame = std::move(reponame)] { return hf_cached_repo_files(reponame); };
    co_return co_await blocking(ctx, std::move(job));
  });
  table.bind("hf_download_progress", [](CommandContext& ctx) -> runtime::Task<CommandReply> {
    QIRO_CO_TRY(reponame, ctx.text("reponame"));
    auto job = [reponame = std::move(reponame)] { return hf_download_progress(reponame); };
    co_return co_await blocking(ctx, std::move(job));
  });
  table.bind("hf_incomplete_downloads", [](CommandContext& ctx) -> runtime::Task<CommandReply> {
    auto job = [] { return hf_incomplete_downloads(); };
    co_return co_await blocking(ctx, std::move(job));
  });
  table.bind("list_huggingface_cache", [](CommandContext& ctx) -> runtime::Task<CommandReply> {
    auto job = [] { return list_huggingface_cache(); };
    co_return co_await blocking(ctx, std::move(job));
  });
  table.bind("get_huggingface_token", [](CommandContext& ctx) -> runtime::Task<CommandReply> {
    auto job = [] { return get_huggingface_token(); };
    co_return co_await blocking(ctx, std::move(job));
  });
  table.bind("set_huggingface_token", [](CommandContext& ctx) -> runtime::Task<CommandReply> {
    QIRO_CO_TRY(token, ctx.text("token"));
    auto job = [token = std::move(token)] { return set_huggingface_token(token); };
    co_return co_await blocking(ctx, std::move(job));
  });
}

}  // namespace qiro::app
