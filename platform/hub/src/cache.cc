/*
 * Locates the Hugging Face cache and token on disk, checks the names that go into cache paths, and
 * looks up files already downloaded. Lookups go from a repository id to its folder, then from a
 * revision through `refs` to a commit, and end at a regular file under `snapshots`. The validators
 * matter because ids, revisions, etags and file names become path components, so they must run
 * before a path is built from them. Token writing goes through a temporary file and a rename. No
 * state is kept between calls; the environment and file system are consulted afresh.
 */
#include "qiro/hub/cache.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "qiro/os/known_folders.h"
#include "qiro/os/utf8.h"
#include "qiro/os/white_space.h"

namespace qiro::hub {

namespace {

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Upper-case digits fail, so a hash has just one accepted spelling and can be compared as plain
// text.
bool is_lower_hex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

std::string cache_dir_error_text(CacheDirError error) {
  switch (error) {
    case CacheDirError::kNotFound: return "Cache directory cannot be found";
    case CacheDirError::kNotUnicode: return "The hub cache path is not valid Unicode text";
  }
  return "Cache directory cannot be found";
}

namespace {

std::expected<std::string, CacheDirError> hf_home() {
  const char* env = std::getenv("HF_HOME");
  // A value that is not valid UTF-8 is passed over as if unset, and the home directory decides
  // instead. Trailing slashes are dropped down to a lone "/": "/data/hf//" becomes "/data/hf".
  if (env != nullptr && os::is_valid_utf8(env)) {
    std::string home = env;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home;
  }
  auto home = os::home_dir();
  if (!home) {
    return std::unexpected(home.error() == os::KnownFolderError::kNotUnicode ? CacheDirError::kNotUnicode
                                                                            : CacheDirError::kNotFound);
  }
  return *home + "/.cache/huggingface";
}

}  // namespace

std::expected<std::string, CacheDirError> hub_cache_dir() {
  auto home = hf_home();
  if (!home) return home;
  return *home + "/hub";
}

std::expected<std::string, CacheDirError> hub_token_path() {
  auto home = hf_home();
  if (!home) return home;
  return *home + "/token";
}

// "--" is refused because repo_folder_name uses it as separator: "a--b/c" and "a/b--c" would
// otherwise share the folder "models--a--b--c".
bool is_valid_repo_part(std::string_view part) {
  if (part.empty() || part.size() > 96) return false;
  for (char c : part) {
    if (!is_name_byte(c)) return false;
  }
  if (part == "." || part == "..") return false;
  return part.find("--") == std::string_view::npos && part.find("..") == std::string_view::npos;
}

bool is_valid_repo_id(std::string_view repo_id) {
  auto slash = repo_id.find('/');
  if (slash == std::string_view::npos) return false;
  // A second slash ends up in the second part, where it is not a name byte, so "a/b/c" is refused.
  return is_valid_repo_part(repo_id.substr(0, slash)) && is_valid_repo_part(repo_id.substr(slash + 1));
}

bool is_valid_commit(std::string_view commit) { return is_lower_hex(commit, 40); }

bool is_valid_etag(std::string_view etag) {
  // Refusing a leading dot rules out "." and ".." and keeps etag lock names apart from
  // ".refs.lock" in the same folder.
  if (etag.empty() || etag.size() > 128 || etag.front() == '.') return false;
  for (char c : etag) {
    if (!is_name_byte(c)) return false;
  }
  return true;
}

bool is_sha256_etag(std::string_view etag) { return is_lower_hex(etag, 64); }

bool is_valid_repo_file(std::string_view path) {
  if (path.empty() || path.size() > 1024 || !os::is_valid_utf8(path)) return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty part means a leading, trailing or doubled slash. With the dot parts also refused,
    // the path cannot climb out of the folder it is appended to.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string repo_folder_name(std::string_view owner, std::string_view name) {
  std::string out = "models--";
  out += owner;
  out += "--";
  out += name;
  return out;
}

// `repo_id` must contain a slash, which is_valid_repo_id ensures; the split is not checked here.
std::string repo_dir(const std::string& cache_dir, std::string_view repo_id) {
  auto slash = repo_id.find('/');
  return cache_dir + "/" + repo_folder_name(repo_id.substr(0, slash), repo_id.substr(slash + 1));
}

std::optional<std::string> read_ref(const std::string& repo_folder, std::string_view revision) {
  if (!is_valid_repo_file(revision)) return std::nullopt;
  std::ifstream in(repo_folder + "/refs/" + std::string(revision), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  text = std::string(os::trim_white_space(text));
  // The ref's content becomes a directory name in cached_file, so anything but a full commit hash
  // counts as no ref.
  if (!is_valid_commit(text)) return std::nullopt;
  return text;
}

std::optional<std::string> cached_file(const std::string& cache_dir, std::string_view repo_id, std::string_view file,
                                       std::string_view revision) {
  if (!is_valid_repo_id(repo_id) || !is_valid_repo_file(file)) return std::nullopt;
  std::string folder = repo_dir(cache_dir, repo_id);
  std::string commit;
  // A full commit hash names its snapshot directly and needs no ref on disk.
  if (is_valid_commit(revision)) {
    commit = revision;
  } else if (auto ref = read_ref(folder, revision)) {
    commit = *ref;
  } else {
    return std::nullopt;
  }
  std::string path = folder + "/snapshots/" + commit + "/" + std::string(file);
  struct stat st;
  // Follows the link: a snapshot entry whose blob is gone is not a copy.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

std::optional<std::string> read_token_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string token(os::trim_white_space(text.str()));
  if (token.empty()) return std::nullopt;
  return token;
}

// Replaces the token in one step: the temporary file sits in the target's own folder, so the
// rename stays within one file system and readers find the old or the new token.
std::expected<void, TokenWriteError> write_token_file(const std::string& path, std::string_view token) {
  auto slash = path.rfind('/');
  // "/a/token" gives "/a", "/token" gives "/", and a bare "token" gives ".".
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  // mkstemp creates the file new and 0600.
  std::string temp = folder + "/.token-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(TokenWriteError{TokenWriteError::Kind::kCreate, errno_text(errno)});
  // Takes the error by value because close and unlink may overwrite errno.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(TokenWriteError{TokenWriteError::Kind::kWrite, errno_text(err)});
  };
  size_t done = 0;
  while (done < token.size()) {
    ssize_t n = ::write(fd, token.data() + done, token.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is reported as EIO rather than retried forever.
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  // Synced before the rename, so that a crash does not leave the final name on unwritten data.
  if (::fsync(fd) != 0) return fail(errno);
  // `fail` is not used here: it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(TokenWriteError{TokenWriteError::Kind::kWrite, errno_text(err)});
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(TokenWriteError{TokenWriteError::Kind::kCreate, errno_text(err)});
  }
  // Syncing the folder makes the rename itself durable. It is best effort, since the new token is
  // already in place.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace qiro::hub
