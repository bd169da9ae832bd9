/*
 * Serves a small model hub and a separate file host from two in-process HTTP servers. Adding a
 * repository registers one resolve route per file and revision: a small file is answered there
 * directly, while an LFS file is stored on the file host under its digest and the route redirects
 * to it. Both paths end in the same range-aware content reply, so a resumed download behaves alike
 * on either. The file host's blobs sit in a shared table behind a mutex and are looked up on each
 * request, which lets the transfer behaviour of a blob change while the server runs.
 */
#include "qiro/net/testing/fake_hub.h"

#include <openssl/evp.h>

#include <charconv>

#include <fmt/format.h>

#include "qiro/base/try.h"

namespace qiro::net::testing {

namespace {

// The high nibble goes first, so the byte 0xa5 becomes "a5" and a 32-byte SHA-256 becomes 64
// lowercase digits.
std::string hex(const unsigned char* bytes, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// Owns one OpenSSL digest context from construction to destruction. Copying is deleted because two
// owners would free the same context.
class Digest {
 public:
  explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, md, nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  // Finalises the context, so it can be called once per Digest and no update may follow it.
  std::string hex_digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return hex(out, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string content_sha256(const FakeContent& c) {
  if (!c.generate) return sha256_hex(c.bytes);
  // Generated content is hashed in 1 MiB pieces so that a huge file never has to exist in memory.
  // With 2.5 MiB the loop runs three times, the last time with a piece of 0.5 MiB.
  Digest d(EVP_sha256());
  std::vector<char> piece(1 << 20);
  for (std::uint64_t at = 0; at < c.generated_size;) {
    std::size_t n = std::min<std::uint64_t>(piece.size(), c.generated_size - at);
    c.generate(at, std::span<char>(piece.data(), n));
    d.update(std::string_view(piece.data(), n));
    at += n;
  }
  return d.hex_digest();
}

// The answer to a GET or HEAD of `content`, honouring a Range header the way
// the hub and its file host do (206 with Content-Range).
Reply serve_content(const ReceivedRequest& request, const FakeContent& content, bool ignore_range) {
  Reply reply;
  reply.headers.push_back({"Content-Type", "application/octet-stream"});
  reply.headers.push_back({"Accept-Ranges", "bytes"});
  std::uint64_t total = content.size();
  std::uint64_t first = 0;
  // Byte positions are inclusive, so the last one is total - 1. The zero case is split off because
  // the unsigned subtraction would wrap around.
  std::uint64_t last = total == 0 ? 0 : total - 1;
  auto range_header = request.header("Range");
  if (range_header && !ignore_range) {
    auto range = parse_byte_range(*range_header, total);
    if (!range) {
      // Assigning a fresh reply drops the two headers pushed above. The Content-Range of a 416
      // carries only the total, so the client learns the real size.
      reply = Reply::text(416, "range not satisfiable");
      reply.headers.push_back({"Content-Range", fmt::format("bytes */{}", total)});
      return reply;
    }
    // With a total of 1000, "bytes=100-" gives first 100 and last 999, the header "bytes
    // 100-999/1000" and a length of 900 below.
    std::tie(first, last) = *range;
    reply.status = 206;
    reply.headers.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", first, last, total)});
  }
  std::uint64_t length = total == 0 ? 0 : last - first + 1;
  if (content.generate) {
    reply.generated_size = length;
    // The server asks for offsets relative to the reply, so the start of the range is added to
    // reach the position in the content. The generator is copied into the closure, which therefore
    // does not depend on the FakeContent reference staying valid.
    reply.generate = [gen = content.generate, first](std::uint64_t offset, std::span<char> out) {
      gen(first + offset, out);
    };
  } else {
    reply.body = content.bytes.substr(first, length);
  }
  return reply;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Digest d(EVP_sha256());
  d.update(bytes);
  return d.hex_digest();
}

// Git hashes a blob with a header in front: the six bytes "hello\n" are hashed as "blob 6", a zero
// byte, then the content. The zero byte is appended separately because it is part of the hashed
// data.
std::string git_blob_sha1_hex(std::string_view bytes) {
  Digest d(EVP_sha1());
  std::string head = fmt::format("blob {}", bytes.size());
  head.push_back('\0');
  d.update(head);
  d.update(bytes);
  return d.hex_digest();
}

std::string pattern_sha256_hex(std::uint64_t size) { return content_sha256(FakeContent::pattern(size)); }

FakeContent FakeContent::literal(std::string bytes) {
  FakeContent c;
  c.bytes = std::move(bytes);
  return c;
}

FakeContent FakeContent::pattern(std::uint64_t size) {
  FakeContent c;
  c.generated_size = size;
  c.generate = fill_pattern;
  return c;
}

// Accepts a single "bytes=first-last" or "bytes=first-" and returns inclusive positions. The
// suffix form "bytes=-500" is refused, and so is a list such as "bytes=0-4,8-9", because the
// number after the first dash must reach the end of the header. Callers see nullopt for a
// malformed and for an unsatisfiable range alike.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_byte_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return std::nullopt;
  header.remove_prefix(kPrefix.size());
  auto dash = header.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  std::uint64_t first = 0;
  auto a = header.substr(0, dash);
  if (std::from_chars(a.data(), a.data() + a.size(), first).ptr != a.data() + a.size()) return std::nullopt;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  auto b = header.substr(dash + 1);
  if (!b.empty()) {
    std::uint64_t v = 0;
    if (std::from_chars(b.data(), b.data() + b.size(), v).ptr != b.data() + b.size()) return std::nullopt;
    // An end beyond the content is clamped: "bytes=0-4999" of 1000 bytes yields 0 to 999.
    last = std::min(last, v);
  }
  // Empty content has no satisfiable range, not even "bytes=0-".
  if (size == 0 || first >= size || first > last) return std::nullopt;
  return std::pair{first, last};
}

// Held by shared_ptr, so a request that has already picked up its blob keeps it alive when
// add_blob puts another one under the same key.
struct FakeFileHost::Blob {
  FakeContent content;
  FakeTransfer transfer;
};

std::expected<std::unique_ptr<FakeFileHost>, std::string> FakeFileHost::start(ServerOptions options) {
  QIRO_TRY(server, TestServer::start(options));
  return std::unique_ptr<FakeFileHost>(new FakeFileHost(std::move(server)));
}

std::string FakeFileHost::add_blob(const std::string& key, FakeContent content, FakeTransfer transfer) {
  auto blob = std::make_shared<Blob>(Blob{std::move(content), transfer});
  {
    std::lock_guard lock(*mutex_);
    (*blobs_)[key] = blob;
  }
  std::string path = "/blobs/" + key;
  // The closure holds the table and the mutex by shared_ptr and looks the key up per request, so a
  // replaced blob or a later set_transfer takes effect without a new route. The entry is stored
  // before the route is registered, which is why at() finds it.
  server_->route("*", path, [blobs = blobs_, mutex = mutex_, key](const ReceivedRequest& request) {
    std::shared_ptr<Blob> b;
    {
      std::lock_guard lock(*mutex);
      b = blobs->at(key);
    }
    Reply reply = serve_content(request, b->content, b->transfer.ignore_range);
    // Like a real object store, the host tags what it serves.
    reply.headers.push_back({"ETag", "\"" + key + "\""});
    reply.pause_at = b->transfer.pause_at;
    reply.pause = b->transfer.pause;
    reply.drop_after = b->transfer.drop_after;
    reply.piece_size = b->transfer.piece_size;
    reply.piece_pause = b->transfer.piece_pause;
    return reply;
  });
  return server_->url(path);
}

// Changes the blob in place; its content and route stay as they are. A key that was never added
// makes at() throw.
void FakeFileHost::set_transfer(const std::string& key, FakeTransfer transfer) {
  std::lock_guard lock(*mutex_);
  (*blobs_).at(key)->transfer = transfer;
}

std::expected<std::unique_ptr<FakeHub>, std::string> FakeHub::start(FakeFileHost* files, ServerOptions options) {
  QIRO_TRY(server, TestServer::start(options));
  return std::unique_ptr<FakeHub>(new FakeHub(std::move(server), files));
}

// Drops the trailing slash so that callers can append paths that begin with one.
std::string FakeHub::endpoint() const {
  std::string u = server_->url("/");
  u.pop_back();
  return u;
}

// An LFS file is tagged with a SHA-256, a small one with its git blob SHA-1. A non-empty announced
// digest wins over the computed one, so a file can be announced with a digest that its bytes do
// not have.
std::string FakeHub::etag_of(const FakeHubFile& file) {
  if (file.lfs) return file.announced_sha256.empty() ? content_sha256(file.content) : file.announced_sha256;
  // Small files are plain git blobs.
  if (file.content.generate) {
    std::string bytes(file.content.size(), '\0');
    file.content.generate(0, std::span<char>(bytes.data(), bytes.size()));
    return git_blob_sha1_hex(bytes);
  }
  return git_blob_sha1_hex(file.content.bytes);
}

// Registers the resolve, model info and paths-info routes of one repository, each under "main" and
// under the commit. An LFS file needs the file host given to start, because its content is added
// there.
void FakeHub::add_repo(const FakeRepo& repo) {
  std::string siblings;
  // (path, entry) of "paths-info"; the hub answers only the paths asked for.
  auto paths_info = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  for (const auto& file : repo.files) {
    std::string etag = etag_of(file);
    Headers headers = {{"X-Repo-Commit", repo.commit}, {"ETag", "\"" + etag + "\""}};
    Handler handler;
    if (file.lfs) {
      // The digest doubles as the blob key, so two LFS files with the same digest share one blob
      // and one URL.
      std::string location = files_->add_blob(etag, file.content);
      // The redirect has no content of its own, so the digest and size of the file behind it
      // travel in these two headers.
      headers.push_back({"X-Linked-Etag", "\"" + etag + "\""});
      headers.push_back({"X-Linked-Size", std::to_string(file.content.size())});
      handler = [headers, location](const ReceivedRequest&) {
        Reply reply = Reply::redirect(302, location);
        for (const auto& h : headers) reply.headers.push_back(h);
        return reply;
      };
    } else {
      handler = [headers, content = file.content](const ReceivedRequest& request) {
        Reply reply = serve_content(request, content, false);
        for (const auto& h : headers) reply.headers.push_back(h);
        return reply;
      };
    }
    for (const auto& revision : {std::string("main"), repo.commit}) {
      server_->route("GET", "/" + repo.id + "/resolve/" + revision + "/" + file.path, handler);
      server_->route("HEAD", "/" + repo.id + "/resolve/" + revision + "/" + file.path, handler);
    }
    if (!siblings.empty()) siblings += ",";
    siblings += fmt::format("{{\"rfilename\":\"{}\"}}", file.path);
    // The size listed for an LFS file is that of its content; the pointer size is a separate
    // member of "lfs".
    std::uint64_t size = file.content.size();
    std::string lfs = file.lfs ? fmt::format(",\"lfs\":{{\"oid\":\"{}\",\"size\":{},\"pointerSize\":134}}", etag, size) : "";
    // The oid of an LFS entry is a git blob hash taken over the digest text. It thus has the 40
    // digits of a SHA-1 and stays distinct from the SHA-256 in "lfs".
    paths_info->emplace_back(file.path, fmt::format(
        "{{\"type\":\"file\",\"path\":\"{}\",\"oid\":\"{}\",\"size\":{}{},"
        "\"lastCommit\":{{\"id\":\"{}\",\"title\":\"upload\",\"date\":\"2026-01-01T00:00:00.000Z\"}}}}",
        file.path, file.lfs ? git_blob_sha1_hex(etag) : etag, size, lfs, repo.commit));
  }
  // A model_info given by the repository replaces the whole generated document, siblings included.
  std::string info = repo.model_info.empty()
                         ? fmt::format("{{\"_id\":\"0\",\"id\":\"{}\",\"sha\":\"{}\",\"siblings\":[{}]}}", repo.id,
                                       repo.commit, siblings)
                         : repo.model_info;
  auto json_reply = [](std::string body) {
    return [body](const ReceivedRequest&) { return Reply::text(200, body, "application/json"); };
  };
  server_->route("GET", "/api/models/" + repo.id + "/revision/main", json_reply(info));
  server_->route("GET", "/api/models/" + repo.id + "/revision/" + repo.commit, json_reply(info));
  for (const auto& revision : {std::string("main"), repo.commit}) {
    server_->route("POST", "/api/models/" + repo.id + "/paths-info/" + revision,
                   [paths_info](const ReceivedRequest& request) {
                     std::string out;
                     for (const auto& [path, entry] : *paths_info) {
                       // The body is searched for the path in its quotes, not parsed. The quotes
                       // keep "a.bin" from matching a request for "dir/a.bin". Entries come out in
                       // repository order, and a path that was not asked for is left out, down to
                       // an empty array.
                       if (request.body.find("\"" + path + "\"") == std::string::npos) continue;
                       if (!out.empty()) out += ",";
                       out += entry;
                     }
                     return Reply::text(200, "[" + out + "]", "application/json");
                   });
  }
}

void FakeHub::set_search(Handler handler) { server_->route("GET", "/api/models", std::move(handler)); }

}  // namespace qiro::net::testing
