/*
 * Stores a JSON text in an MP4 as a top-level JSNX box and reads it back. Writing works on the
 * whole file in memory: mp4_with_metadata copies the other boxes and appends a fresh JSNX box.
 * Reading goes through the ByteSource interface, so one box walker serves both bytes in memory
 * (MemorySource) and an open file (FileSource), fetching box headers and the JSNX payload only.
 * Both directions follow the same size rules, but the writer reports a malformed box as an error
 * while the reader mostly answers with an empty MetadataText.
 */
#include <cstring>

#include <fmt/format.h>

#include "qiro/base/bytes.h"
#include "qiro/base/try.h"
#include "qiro/core/files/output_files.h"

namespace qiro::files {
namespace {

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t be64(const uint8_t* p) { return (uint64_t{be32(p)} << 32) | be32(p + 4); }

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

constexpr uint8_t kJsnx[4] = {'J', 'S', 'N', 'X'};

// Bytes outside printable ASCII become '?', so a damaged box type can still go into an error
// message.
std::string type_text(const uint8_t* t) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    s += (t[i] >= 0x20 && t[i] < 0x7F) ? static_cast<char>(t[i]) : '?';
  }
  return s;
}

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(ByteView bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  Outcome<void> read(uint64_t offset, std::span<uint8_t> out) const override {
    // The first test keeps the subtraction from wrapping; comparing offset + out.size() instead
    // could overflow for a huge offset.
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
      return core::fail(ErrorKind::kCorrupt, "read past the end of the data");
    }
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
  }

 private:
  ByteView bytes_;
};

}  // namespace

Outcome<std::vector<uint8_t>> mp4_with_metadata(ByteView mp4, std::string_view json) {
  // The 32-bit size field counts the 8 header bytes too, so the JSON has to leave room for them.
  // 20 bytes of JSON give a box size of 28.
  if (json.size() > 0xFFFFFFFFull - 8) {
    return core::fail(ErrorKind::kCorrupt, "render record too large for an MP4 box");
  }
  std::vector<uint8_t> out;
  out.reserve(mp4.size() + json.size() + 8);
  const uint64_t n = mp4.size();
  uint64_t off = 0;
  // Fewer than 8 leftover bytes cannot hold a box header; they end the walk and are not copied.
  while (n - off >= 8) {
    const uint8_t* h = mp4.data() + off;
    uint32_t size32 = be32(h);
    uint64_t box;
    bool to_end = false;
    if (size32 == 1) {
      if (n - off < 16) return core::fail(ErrorKind::kCorrupt, fmt::format("MP4 box at offset {} is truncated", off));
      // Size 1 means the real size follows the type as 64 bits. It includes this 16-byte header,
      // hence the lower bound of 16.
      box = be64(h + 8);
      if (box < 16) {
        return core::fail(ErrorKind::kCorrupt, fmt::format("MP4 box at offset {} has an invalid size {}", off, box));
      }
    } else if (size32 == 0) {
      // Size 0 marks a box that reaches the end of the file.
      box = n - off;
      to_end = true;
    } else if (size32 < 8) {
      return core::fail(ErrorKind::kCorrupt, fmt::format("MP4 box at offset {} has an invalid size {}", off, size32));
    } else {
      box = size32;
    }
    // Compared with the remaining bytes rather than as off + box, which could wrap for a hostile
    // 64-bit size.
    if (box > n - off) {
      return core::fail(ErrorKind::kCorrupt, fmt::format("MP4 box {} at offset {} runs past the end of the file",
                                         type_text(h + 4), off));
    }
    // Existing JSNX boxes are left out, so the result has exactly one at the top level, and
    // writing twice does not pile them up.
    if (std::memcmp(h + 4, kJsnx, 4) != 0) {
      size_t at = out.size();
      out.insert(out.end(), h, h + box);
      if (to_end) {
        // The new box must not become part of a box that runs to the end.
        if (box > 0xFFFFFFFFull) {
          return core::fail(ErrorKind::kCorrupt, fmt::format("MP4 box {} at offset {} runs to the end of a file too large to extend",
                          type_text(h + 4), off));
        }
        // Gives the copied box an explicit size: one that starts at offset 100 of a 1000-byte file
        // gets 900 in place of 0.
        put_be32(out.data() + at, static_cast<uint32_t>(box));
      }
    }
    // `box` is at least 8 here, so the walk advances on each pass.
    off += box;
  }
  uint8_t header[8];
  put_be32(header, static_cast<uint32_t>(json.size() + 8));
  std::memcpy(header + 4, kJsnx, 4);
  out.insert(out.end(), header, header + 8);
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

// Returns the first top-level JSNX box. Before one is found, a bad size or a failed header read
// counts as "no metadata"; once it is found, a problem with it is an error.
Outcome<MetadataText> mp4_metadata_text(const ByteSource& source) {
  const uint64_t n = source.size();
  uint64_t off = 0;
  while (off < n) {
    uint8_t h[16];
    if (n - off < 8 || !source.read(off, std::span<uint8_t>(h, 8))) return MetadataText{};
    uint32_t size32 = be32(h);
    uint64_t box;
    uint64_t header = 8;
    if (size32 == 1) {
      // The 64-bit size is read only when present, since a short final box may have no 16 bytes to
      // read.
      if (n - off < 16 || !source.read(off + 8, std::span<uint8_t>(h + 8, 8))) return MetadataText{};
      box = be64(h + 8);
      header = 16;
      if (box < 16) return MetadataText{};
    } else if (size32 == 0) {
      box = n - off;
    } else if (size32 < 8) {
      return MetadataText{};
    } else {
      box = size32;
    }
    if (std::memcmp(h + 4, kJsnx, 4) == 0) {
      if (box > n - off) {
        return core::fail(ErrorKind::kCorrupt, fmt::format("MP4 box JSNX at offset {} runs past the end of the file", off));
      }
      uint64_t length = box - header;
      // Checked before the string is allocated, so a false box size cannot demand a huge buffer.
      if (length > kMaxMetadataBytes) {
        return core::fail(ErrorKind::kCorrupt, fmt::format("MP4 box JSNX of {} bytes exceeds the {} byte limit", length,
                                           kMaxMetadataBytes));
      }
      std::string text(static_cast<size_t>(length), '\0');
      QIRO_TRY_VOID(
          source.read(off + header, std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size())));
      auto bad = utf8_error(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      if (bad) return core::fail(ErrorKind::kCorrupt, std::move(*bad));
      return MetadataText{std::move(text)};
    }
    if (box > n - off) return MetadataText{};
    off += box;
  }
  return MetadataText{};
}

Outcome<MetadataText> mp4_metadata_text(ByteView mp4) { return mp4_metadata_text(MemorySource(mp4)); }

}  // namespace qiro::files

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qiro::files {
namespace {

// Reads the MP4 in place, so a large video is never loaded whole.
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, uint64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  // The object owns the descriptor from construction on; nobody else may close it.
  ~FileSource() override { ::close(fd_); }
  uint64_t size() const override { return size_; }
  Outcome<void> read(uint64_t offset, std::span<uint8_t> out) const override {
    size_t done = 0;
    while (done < out.size()) {
      // pread may return fewer bytes than asked, so the loop continues at offset + done. It also
      // leaves the descriptor's file position alone.
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::fail(ErrorKind::kIo, fmt::format("cannot read {}: {}", path_, std::strerror(errno)));
      // The walker stays within the size taken from fstat, so reaching the end here means the file
      // has become shorter since.
      if (n == 0) return core::fail(ErrorKind::kIo, fmt::format("cannot read {}: unexpected end of file", path_));
      done += static_cast<size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
  uint64_t size_;
  std::string path_;
};

}  // namespace

Outcome<MetadataText> read_mp4_metadata_text(const std::string& path) {
  auto ext = file_extension(path);
  if (!ext || *ext != "mp4") return MetadataText{};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return core::fail(errno == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo,
                      fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The message is built before close, which may overwrite errno. The descriptor has no owner
    // yet, so it is closed by hand.
    std::string err = fmt::format("cannot read {}: {}", path, std::strerror(errno));
    ::close(fd);
    return core::fail(ErrorKind::kIo, std::move(err));
  }
  FileSource source(fd, static_cast<uint64_t>(st.st_size), path);
  return mp4_metadata_text(source);
}

}  // namespace qiro::files
