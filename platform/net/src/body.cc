// Request and response bodies that need no connection: multipart encoding,
// media types and charset decoding.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>

#include "qiro/net/http.h"
#include "qiro/net/uuid.h"
#include "qiro/os/utf8.h"

namespace qiro::net {

namespace {

// Decodes response bodies to UTF-8 text, checks media types, and builds multipart forms either as
// one string or as a stream around a file. Text decoding takes the charset from Content-Type
// first, and only then chooses between single-byte conversion and UTF-8 repair. A Multipart fixes
// its boundary when constructed and gathers finished parts in parts_. body() and apply() close
// that text with the final delimiter, while apply_streamed() wraps it around a BodySource, so the
// file is read piece by piece as the request is sent.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips spaces and tabs only. The result points into the caller's text, which must outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Quoted-string content of a form-data name: the characters that would end
// the quoted string or the header line are percent-encoded, as browsers do.
std::string escape_disposition(std::string_view text) {
  std::string out;
  for (char c : text) {
    // A double quote in a name would end the quoted string early: a"b goes out as a%22b. Other
    // bytes, "%" included, pass unchanged.
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

// Takes an unsigned char because isalnum is undefined for the negative values a plain char can
// hold.
bool tchar(unsigned char c) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) || kSymbols.find(static_cast<char>(c)) != std::string_view::npos;
}

// RFC 6838 restricted-name.
bool restricted_name(std::string_view name) {
  static constexpr std::string_view kSymbols = "!#$&-^_.+";
  // The empty test must come before name[0] is read. The limit of 127 applies to type and subtype
  // separately.
  if (name.empty() || name.size() > 127 || !std::isalnum(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || kSymbols.find(c) != std::string_view::npos;
  });
}

// Appends one code point in one to four bytes: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
// The value is not checked, so surrogates and values above 0x10FFFF are for the caller to exclude.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the longest prefix of `in` that is valid UTF-8.
std::size_t valid_utf8_prefix(std::string_view in) {
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < in.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const os::Utf8Lead lead = os::utf8_lead(c);
    // ASCII is already handled, so a need of zero marks a byte that cannot start a sequence.
    if (lead.need == 0) return i;
    std::size_t j = i + 1;
    for (unsigned k = 0; k < lead.need; ++k, ++j) {
      if (j >= in.size() || !os::utf8_continuation_ok(lead, k, byte(j))) return i;
    }
    // i moves only over whole sequences, so one cut off at the end is left out: "a" followed by a
    // lone 0xC3 gives 1.
    i = j;
  }
  return i;
}

// Copies valid UTF-8 and replaces each maximal invalid subpart by U+FFFD.
std::string sanitize_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = valid_utf8_prefix(in);
  out.append(in.substr(0, i));
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < in.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const os::Utf8Lead lead = os::utf8_lead(c);
    // Starting past the lead means that even a byte that cannot lead is consumed, so the loop
    // always advances.
    std::size_t j = i + 1;
    bool ok = lead.need > 0;
    // On a bad byte, j stays on it: it starts the next subpart.
    for (unsigned k = 0; ok && k < lead.need; ++k) {
      ok = j < in.size() && os::utf8_continuation_ok(lead, k, byte(j));
      if (ok) ++j;
    }
    if (ok) {
      out.append(in.substr(i, j - i));
    } else {
      // For E2 82 41, j stops at 41: the first two bytes become one U+FFFD and "A" is then copied
      // as itself.
      out += "\xEF\xBF\xBD";
    }
    i = j;
  }
  return out;
}

// Gives the first charset parameter in lower case, without its quotes: text/html;
// Charset="ISO-8859-1" gives iso-8859-1. None if there is no such parameter.
std::optional<std::string> charset_of(std::string_view content_type) {
  auto semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    content_type.remove_prefix(semi + 1);
    semi = content_type.find(';');
    auto param = trim(content_type.substr(0, semi));
    auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (lower(trim(param.substr(0, eq))) != "charset") continue;
    auto value = trim(param.substr(eq + 1));
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return lower(value);
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Expects the lower-case names charset_of gives. An absent charset equals none of them, so such a
// body is read as UTF-8, as is one with any other charset.
bool is_latin1_or_ascii(const std::optional<std::string>& charset) {
  return charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "ascii";
}

std::string single_byte_text(std::string_view body, std::string_view charset) {
  const bool ascii = charset == "us-ascii" || charset == "ascii";
  std::string out;
  out.reserve(body.size());
  // Latin-1 byte values are the code points themselves. The unsigned type matters: a negative char
  // would turn into a huge code point.
  for (unsigned char c : body) {
    if (c >= 0x80 && ascii) {
      out += "\xEF\xBF\xBD";
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace

std::string Response::text() const& {
  auto charset = charset_of(header("Content-Type").value_or(""));
  if (is_latin1_or_ascii(charset)) return single_byte_text(body, *charset);
  return sanitize_utf8(body);
}

std::string Response::text() && {
  auto charset = charset_of(header("Content-Type").value_or(""));
  // Must precede the UTF-8 test: the bytes C3 A9 are valid UTF-8, yet in Latin-1 they stand for
  // two characters.
  if (is_latin1_or_ascii(charset)) return single_byte_text(body, *charset);
  // A body that is valid UTF-8 already (nearly every answer) is the text.
  if (valid_utf8_prefix(body) == body.size()) return std::move(body);
  return sanitize_utf8(body);
}

// Walks the text once with i, which the lambdas share and advance. Accepts text/plain;
// charset="a;b" but refuses text/plain; because a parameter must follow each semicolon.
bool is_valid_media_type(std::string_view text) {
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  auto take_token = [&] {
    std::size_t start = i;
    while (i < text.size() && tchar(static_cast<unsigned char>(text[i]))) ++i;
    return text.substr(start, i - start);
  };
  skip_space();
  std::size_t start = i;
  while (i < text.size() && text[i] != ';') ++i;
  auto essence = trim(text.substr(start, i - start));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  // Only the first slash splits, so a second one lands in the subtype, where restricted_name
  // refuses it.
  if (!restricted_name(essence.substr(0, slash)) || !restricted_name(essence.substr(slash + 1))) return false;
  while (i < text.size()) {
    ++i;  // the ';'
    skip_space();
    // No space may stand around "=": the token ends at the space and the next test fails.
    if (take_token().empty() || i >= text.size() || text[i] != '=') return false;
    ++i;
    if (i < text.size() && text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // Skips the escaped character, so \" does not close the string. After a trailing backslash
        // i ends one past text.size(), which is why the check below uses >=.
        if (text[i] == '\\') ++i;
      }
      if (i >= text.size()) return false;
      ++i;
    } else if (take_token().empty()) {
      return false;
    }
    skip_space();
    // Guarantees that the next round starts on a semicolon, which the loop skips unseen.
    if (i < text.size() && text[i] != ';') return false;
  }
  return true;
}

namespace {

// Owns the descriptor and closes it when destroyed. size_ is taken at opening, so the file must
// keep its length while it is being sent.
class FileSource final : public BodySource {
 public:
  FileSource(int fd, std::uint64_t size, std::size_t piece) : fd_(fd), size_(size), piece_(piece) {}
  ~FileSource() override { ::close(fd_); }
  std::uint64_t size() const override { return size_; }
  std::expected<void, std::string> rewind() override {
    if (::lseek(fd_, 0, SEEK_SET) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
  }
  std::expected<std::size_t, std::string> read(std::span<char> into) override {
    // Gives at most piece_ bytes a call. A result of 0 means the end of the file, so neither
    // piece_ nor the caller's span may be empty.
    const std::size_t want = std::min(into.size(), piece_);
    for (;;) {
      const ssize_t n = ::read(fd_, into.data(), want);
      // A signal that interrupts the read before any data arrives is no failure; the read is
      // repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
      return static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::size_t piece_;
};

}  // namespace

std::expected<std::shared_ptr<BodySource>, Error> file_body_source(const std::filesystem::path& path,
                                                                   std::size_t piece) {
  // O_NOFOLLOW refuses a symbolic link as the last path component only; O_CLOEXEC keeps the
  // descriptor out of programs started by exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(Error{ErrorKind::kIo, path.string() + ": " + std::strerror(errno)});
  struct stat st {};
  // Examines the open descriptor rather than the path, so the file checked is the one that will be
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const std::string why = S_ISREG(st.st_mode) ? std::strerror(errno) : "not a regular file";
    ::close(fd);
    return std::unexpected(Error{ErrorKind::kIo, path.string() + ": " + why});
  }
  // From here the FileSource owns fd. A piece of 0 becomes 4096, since zero-byte reads would look
  // like the end of the file.
  return std::shared_ptr<BodySource>(
      std::make_shared<FileSource>(fd, static_cast<std::uint64_t>(st.st_size), piece == 0 ? 4096 : piece));
}

Multipart::Multipart() {
  std::string id = uuid_v4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  // 14 characters plus 32 hexadecimal digits make 46, within the 70 that multipart allows.
  // Contents are never searched for the boundary; its randomness is what keeps them apart.
  boundary_ = "qiro-boundary-" + id;
}

void Multipart::add_text(std::string_view name, std::string_view value) {
  parts_ += "--" + boundary_ + "\r\n";
  parts_ += "Content-Disposition: form-data; name=\"" + escape_disposition(name) + "\"\r\n\r\n";
  // The value goes in raw, as the boundary frames it. The line break after it puts the next
  // delimiter on a line of its own.
  parts_.append(value);
  parts_ += "\r\n";
}

namespace {

// The head of a file part: delimiter, disposition, content type, blank line.
std::string file_part_head(const std::string& boundary, std::string_view name, std::string_view file_name,
                           std::string_view content_type);

// Prefix bytes, then the file, then suffix bytes.
class StreamedForm final : public BodySource {
 public:
  StreamedForm(std::string prefix, std::shared_ptr<BodySource> file, std::string suffix)
      : prefix_(std::move(prefix)), file_(std::move(file)), suffix_(std::move(suffix)) {}
  // Holds only if the file source delivers exactly the size it reports.
  std::uint64_t size() const override { return prefix_.size() + file_->size() + suffix_.size(); }
  std::expected<void, std::string> rewind() override {
    at_ = 0;
    stage_ = 0;
    return file_->rewind();
  }
  std::expected<std::size_t, std::string> read(std::span<char> into) override {
    // Loops so that the end of the prefix or the file moves on to the next stage instead of
    // returning 0, which would tell the reader that the whole form is over.
    for (;;) {
      if (stage_ == 1) {
        auto n = file_->read(into);
        // Errors and data go straight to the caller; only a clean 0 moves on to the suffix.
        if (!n || *n > 0) return n;
        stage_ = 2;
        // at_ still holds the prefix's length here; without the reset the start of the suffix
        // would be lost.
        at_ = 0;
        continue;
      }
      const std::string& text = stage_ == 0 ? prefix_ : suffix_;
      if (stage_ > 2 || (stage_ == 2 && at_ >= text.size())) return 0;
      if (at_ >= text.size()) {
        stage_ = 1;
        continue;
      }
      // With a 100-byte prefix and a 64-byte span, the reads give 64, then 36, and the next one
      // starts on the file.
      const std::size_t n = std::min(into.size(), text.size() - at_);
      std::copy_n(text.data() + at_, n, into.data());
      at_ += n;
      return n;
    }
  }

 private:
  std::string prefix_;
  std::shared_ptr<BodySource> file_;
  std::string suffix_;
  int stage_ = 0;  // prefix, file, suffix
  std::size_t at_ = 0;
};

std::string file_part_head(const std::string& boundary, std::string_view name, std::string_view file_name,
                           std::string_view content_type) {
  std::string out = "--" + boundary + "\r\n";
  out += "Content-Disposition: form-data; name=\"" + escape_disposition(name) + "\"; filename=\"" +
         escape_disposition(file_name) + "\"\r\n";
  if (!content_type.empty()) {
    out += "Content-Type: ";
    for (char c : content_type) {
      // Dropping line breaks keeps the value from starting a header of its own.
      if (c != '\r' && c != '\n') out += c;
    }
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace

void Multipart::add_file(std::string_view name, std::string_view file_name, std::string_view bytes,
                         std::string_view content_type) {
  parts_ += file_part_head(boundary_, name, file_name, content_type);
  parts_.append(bytes);
  parts_ += "\r\n";
}

// Sends the parts added so far with the file as the last one. The form itself is unchanged, as the
// source gets a copy of parts_.
void Multipart::apply_streamed(Request& request, std::string_view name, std::string_view file_name,
                               std::shared_ptr<BodySource> file, std::string_view file_type) const {
  request.body.clear();
  // The suffix first ends the file's part with a line break, as add_file does, then closes the
  // form: 4 + 46 + 4 = 54 bytes.
  request.body_source = std::make_shared<StreamedForm>(parts_ + file_part_head(boundary_, name, file_name, file_type),
                                                       std::move(file), "\r\n--" + boundary_ + "--\r\n");
  // An earlier Content-Type would not name this form's boundary, without which the parts cannot be
  // split.
  std::erase_if(request.headers, [](const Header& h) { return header_name_equal(h.name, "Content-Type"); });
  request.headers.push_back({"Content-Type", content_type()});
}

std::string Multipart::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

// Leaves parts_ open, so more parts may be added and body() called again. A form without parts
// gives just the closing delimiter.
std::string Multipart::body() const { return parts_ + "--" + boundary_ + "--\r\n"; }

// Copies the form as it stands; parts added later do not reach this request.
void Multipart::apply(Request& request) const {
  request.body = body();
  std::erase_if(request.headers, [](const Header& h) { return header_name_equal(h.name, "Content-Type"); });
  request.headers.push_back({"Content-Type", content_type()});
}

}  // namespace qiro::net
