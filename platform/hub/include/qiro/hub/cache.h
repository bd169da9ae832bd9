#pragma once
// The model hub's shared cache on disk, the layout every hub tool on this
// machine reads and writes:
//
//   <cache>/models--<owner>--<name>/blobs/<etag>          file contents
//   <cache>/models--<owner>--<name>/snapshots/<commit>/<path>  relative links to blobs
//   <cache>/models--<owner>--<name>/refs/<revision>       the commit, no line end
//   <cache>/.locks/models--<owner>--<name>/<etag>.lock    download locks
//
// and the access token file beside it. Names that come from a caller or a
// server become paths here only after the checks below. All functions are
// thread-safe (they keep no state).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qiro::hub {

enum class CacheDirError {
  kNotFound,    // neither a usable HF_HOME nor a home folder
  kNotUnicode,  // the home folder's path is not UTF-8 text
};
// "Cache directory cannot be found", or the text for a path that is not
// valid Unicode.
std::string cache_dir_error_text(CacheDirError error);

// `HF_HOME`/hub when HF_HOME is set to valid UTF-8 text, else
// <home>/.cache/huggingface/hub.
std::expected<std::string, CacheDirError> hub_cache_dir();
// The cache folder with its last component "hub" replaced by "token".
std::expected<std::string, CacheDirError> hub_token_path();

// One part of a repository id: 1 to 96 bytes of [A-Za-z0-9._-], neither "."
// nor "..", without "--" (the separator of folder names) or "..".
bool is_valid_repo_part(std::string_view part);
// "owner/name" with two valid parts.
bool is_valid_repo_id(std::string_view repo_id);
// 40 lower-case hexadecimal digits.
bool is_valid_commit(std::string_view commit);
// 1 to 128 bytes of [A-Za-z0-9._-], not starting with ".".
bool is_valid_etag(std::string_view etag);
// True when `etag` is a SHA-256 (64 lower-case hexadecimal digits): the
// hub's etag of large files, which names their content's hash.
bool is_sha256_etag(std::string_view etag);
// A relative path inside a repository: "/"-separated UTF-8 components, none
// empty, "." or "..", no backslash or NUL, at most 1024 bytes.
bool is_valid_repo_file(std::string_view path);

// "models--owner--name" (no checks).
std::string repo_folder_name(std::string_view owner, std::string_view name);
// The repository's folder in `cache_dir`; the id must be valid.
std::string repo_dir(const std::string& cache_dir, std::string_view repo_id);

// The commit that `revision` resolved to at the last download, when the
// ref file holds a valid commit.
std::optional<std::string> read_ref(const std::string& repo_folder, std::string_view revision);

// The local path of `file` of `repo_id` at `revision` (a commit, or a ref
// name read from refs/) when the cache holds it complete; nothing otherwise.
// Makes no network request.
std::optional<std::string> cached_file(const std::string& cache_dir, std::string_view repo_id, std::string_view file,
                                       std::string_view revision = "main");

// The stored token: the file's text without surrounding white space; none
// when the file is missing, unreadable or blank.
std::optional<std::string> read_token_file(const std::string& path);

struct TokenWriteError {
  enum class Kind { kCreate, kWrite };
  Kind kind;
  std::string message;  // the system's error text
};
// Replaces the token file with exactly `token` (no line end): a new 0600
// file beside it, written, synced and renamed over the old one, so a failure
// leaves the earlier token as it was.
std::expected<void, TokenWriteError> write_token_file(const std::string& path, std::string_view token);

}  // namespace qiro::hub
