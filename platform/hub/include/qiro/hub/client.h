#pragma once
// The model hub's client: model and repository information, file metadata
// and file downloads into the shared hub cache (qiro/hub/cache.h).
//
// The access token goes only to the hub's own origin: a request to the file
// host that the hub redirects to never carries it, and no redirect from https
// to http is taken. A file reaches its snapshot entry only complete and
// checked: it is written to "blobs/<etag>.incomplete", its size compared
// with the hub's, its SHA-256 compared with the etag when the hub gives one,
// synced, renamed onto its blob without replacing another file, and only then
// linked from "snapshots/". An interrupted download resumes from the bytes
// already written (or starts over when the host ignores ranges). The ref and
// the link are written to temporary names beside them and renamed; a
// download first removes such temporaries that a killed copy left behind.
// While a file downloads, its progress can be read (qiro/hub/progress.h).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/net/common.h"
#include "qiro/net/http.h"
#include "qiro/runtime/runtime.h"

namespace qiro::hub {

// The public hub's root address; the environment variable HF_ENDPOINT
// replaces it (tests, mirrors).
inline constexpr std::string_view kDefaultEndpoint = "https://huggingface.co";

struct HubError {
  enum class Kind {
    kMissingHeader,       // "Header {} is missing"
    kInvalidHeader,       // "Header {} is invalid"
    kInvalidHeaderValue,  // "Invalid header value {}"
    kHeaderNotString,     // "header value is not a string"
    kRequest,             // "request error: {}"
    kParseInt,            // "Cannot parse int"
    kIo,                  // "I/O error {}"
    kInvalidResponse,     // "Invalid Response: {}"
    kRevisionNotFound,    // "Revision Not Found for url: {}"
    kEntryNotFound,       // "Entry Not Found for url: {}"
    kGatedRepo,           // "Cannot access gated repo for url: {}"
    kAccessDisabled,      // "Cannot access repo - access to resource is disabled for url: {}"
    kRepoNotFound,        // "Repository Not Found for url: {}"
    kInvalidName,         // "Invalid name: {}" (a repository, file or revision refused)
    kCache,               // the cache folder cannot be computed; the text as is
    kTransfer,            // a file's transfer stopped or its file server could not be reached; the text as is
  };
  Kind kind;
  std::string detail;

  // The text that commands answer.
  std::string text() const;
  // "HubError { kind: ..., detail: \"...\" }" for diagnostic lines.
  std::string debug() const;
};

template <typename T>
using HubResult = std::expected<T, HubError>;

struct HubClientOptions {
  std::string endpoint = std::string(kDefaultEndpoint);  // without a trailing "/"
  std::string cache_dir;
  std::optional<std::string> token;
  // Progress lines on standard error while a file downloads.
  bool progress = true;
  net::TlsOptions tls;
  net::Timeouts timeouts;
};

// The client's default settings: HF_ENDPOINT or the public hub, the hub cache
// folder, and the token read from the token file (none when there is none).
HubResult<HubClientOptions> default_client_options();

// Commit, etag (without quotes) and size of one file at a revision.
struct FileMetadata {
  std::string commit_hash;
  std::string etag;
  std::uint64_t size = 0;
  // The address that serves the content when the hub redirects to it.
  std::optional<std::string> location;
};

// The repository information: the commit and the file paths in the hub's
// order.
struct RepoInfo {
  std::string sha;
  std::vector<std::string> files;
};

// Thread-safe; copies share one HTTP connection pool. Every call is a
// coroutine on the executor given at creation.
class HubClient {
 public:
  static HubResult<HubClient> create(runtime::Executor executor, HubClientOptions options);

  const HubClientOptions& options() const { return options_; }

  // The address of a file: endpoint/<repo>/resolve/<revision>/<path>, each
  // part percent-encoded.
  std::string file_url(std::string_view repo_id, std::string_view revision, std::string_view path) const;
  // endpoint/api/models/<repo>/revision/<revision>.
  std::string model_info_url(std::string_view repo_id, std::string_view revision) const;

  // The body of the model information; error answers are classified by the
  // hub's X-Error-Code and X-Error-Message headers.
  runtime::Task<HubResult<std::string>> model_info(std::string repo_id, std::string revision);
  // The repository information read from the same address; an answer that
  // is not one (error answers included) is an undecodable body.
  runtime::Task<HubResult<RepoInfo>> repo_info(std::string repo_id, std::string revision);
  // Metadata from a one-byte ranged GET of the file's address that does not
  // follow the hub's redirect; the size comes from the redirected answer.
  runtime::Task<HubResult<FileMetadata>> file_metadata(std::string repo_id, std::string revision, std::string path);
  // Downloads the file into the cache (or finds it there) and returns its
  // path under snapshots/<commit>/. Writes refs/<revision> for a named
  // revision. Names are checked before they become paths.
  runtime::Task<HubResult<std::string>> download(std::string repo_id, std::string revision, std::string path);
  // For the pipelines: the cached copy of `path` at "main" when the cache
  // has one (no request at all, so renders work offline), else download().
  runtime::Task<HubResult<std::string>> get_file(std::string repo_id, std::string path);

 private:
  HubClient(std::shared_ptr<net::Client> http, HubClientOptions options)
      : http_(std::move(http)), options_(std::move(options)) {}
  // The token header for `url` when it lies on the hub's own origin.
  net::Headers auth_headers(std::string_view url) const;
  // Transfers the file into `blob` through `blob`.incomplete (resuming what
  // is there) and renames it into place once the file on disk checks out.
  // The caller holds the etag's lock.
  runtime::Task<HubResult<void>> fetch_blob(FileMetadata meta, std::string repo_id, std::string revision,
                                            std::string path, std::string blob);

  std::shared_ptr<net::Client> http_;
  HubClientOptions options_;
};

}  // namespace qiro::hub
