#pragma once
// A fake model hub and a fake file host (the hub's CDN) on 127.0.0.1, for
// tests of the hub client. The hub answers model and repository information,
// the search list, "paths-info" and file resolution the way the public hub
// does: small files come from the hub itself with a git etag, large (LFS)
// files are redirected to the file host with their SHA-256 as the linked
// etag. Both record every request they receive, so a test can check which
// headers (the token above all) reached which server.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/net/testing/test_server.h"

namespace qiro::net::testing {

// Lower-case hexadecimal SHA-256 / git blob SHA-1 ("blob <n>\0" + bytes).
std::string sha256_hex(std::string_view bytes);
std::string git_blob_sha1_hex(std::string_view bytes);
// SHA-256 of a generated body (`fill_pattern` bytes 0..size-1).
std::string pattern_sha256_hex(std::uint64_t size);

// Content served by the file host: literal bytes or a generated body.
struct FakeContent {
  std::string bytes;
  std::uint64_t generated_size = 0;
  std::function<void(std::uint64_t offset, std::span<char> out)> generate;

  std::uint64_t size() const { return generate ? generated_size : bytes.size(); }
  static FakeContent literal(std::string bytes);
  static FakeContent pattern(std::uint64_t size);
};

// Misbehaviour of the file host for one blob.
struct FakeTransfer {
  // Stall for `pause` after this many bytes of the answer.
  std::optional<std::uint64_t> pause_at;
  std::chrono::milliseconds pause{0};
  // Drop the connection after this many bytes of the answer.
  std::optional<std::uint64_t> drop_after;
  // Ignore Range requests and always send the whole body with 200.
  bool ignore_range = false;
  // A slow link: the answer in pieces of this many bytes, `piece_pause`
  // apart.
  std::optional<std::uint64_t> piece_size;
  std::chrono::milliseconds piece_pause{0};
};

class FakeFileHost {
 public:
  static std::expected<std::unique_ptr<FakeFileHost>, std::string> start(ServerOptions options = {});

  // Serves `content` at "/blobs/<key>" with Range support; returns the URL.
  std::string add_blob(const std::string& key, FakeContent content, FakeTransfer transfer = {});
  void set_transfer(const std::string& key, FakeTransfer transfer);

  TestServer& server() { return *server_; }
  std::string url(std::string_view path = "/") const { return server_->url(path); }
  std::vector<ReceivedRequest> requests() const { return server_->requests(); }

 private:
  struct Blob;
  explicit FakeFileHost(std::unique_ptr<TestServer> server) : server_(std::move(server)) {}
  std::unique_ptr<TestServer> server_;
  std::shared_ptr<std::map<std::string, std::shared_ptr<Blob>>> blobs_ =
      std::make_shared<std::map<std::string, std::shared_ptr<Blob>>>();
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

struct FakeHubFile {
  std::string path;  // inside the repository, "/" separated
  FakeContent content;
  // Served through the file host (a redirect) with its SHA-256 as etag.
  bool lfs = false;
  // The SHA-256 the hub announces; the real one when empty (a wrong value
  // scripts a corrupted transfer).
  std::string announced_sha256;
};

struct FakeRepo {
  std::string id;      // owner/name
  std::string commit;  // 40 hexadecimal digits
  std::vector<FakeHubFile> files;
  // The body of "/api/models/<id>/revision/main"; built from the files
  // (id, sha, siblings) when empty.
  std::string model_info;
};

class FakeHub {
 public:
  // `files` serves the LFS contents; it must outlive the hub.
  static std::expected<std::unique_ptr<FakeHub>, std::string> start(FakeFileHost* files, ServerOptions options = {});

  // Publishes (or replaces) a repository at revision "main" and its commit.
  void add_repo(const FakeRepo& repo);
  // Answers "GET /api/models" (the search).
  void set_search(Handler handler);

  TestServer& server() { return *server_; }
  std::string url(std::string_view path = "/") const { return server_->url(path); }
  // The base address without a trailing slash.
  std::string endpoint() const;
  std::vector<ReceivedRequest> requests() const { return server_->requests(); }

  // The etag the hub gives a file: SHA-256 for LFS files, git SHA-1 else.
  static std::string etag_of(const FakeHubFile& file);

 private:
  FakeHub(std::unique_ptr<TestServer> server, FakeFileHost* files) : server_(std::move(server)), files_(files) {}
  std::unique_ptr<TestServer> server_;
  FakeFileHost* files_;
};

// The part of a Range header "bytes=a-b" / "bytes=a-" clipped to `size`:
// first and last byte. None when absent or unsatisfiable.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_byte_range(std::string_view header, std::uint64_t size);

}  // namespace qiro::net::testing
