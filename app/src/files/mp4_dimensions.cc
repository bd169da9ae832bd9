/*
 * Finds the picture size of an MP4 by walking its nested boxes. mp4_video_dimensions seeks from
 * one top-level box to the next until it meets "moov", loads that body, and picks the first video
 * track by its handler. children splits a body into boxes, descend follows a path of types through
 * it, and track_size reads the numbers. Each Box only points into the loaded buffer, which must
 * therefore outlive them all.
 */
#include "files/mp4_dimensions.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/debug_format.h"
#include "qiro/base/bytes.h"
#include "qiro/base/try.h"

namespace qiro::app {

namespace {

// 64 << 20 is 67,108,864 bytes; it bounds the allocation made from a size the file itself states.
constexpr uint64_t kMaxMoovBytes = 64ull << 20;

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Both members are views into the parent's bytes; copying a Box copies no data.
struct Box {
  std::string_view type;
  ByteView body;
};

// The boxes laid end to end in `data`.
std::expected<std::vector<Box>, std::string> children(ByteView data) {
  std::vector<Box> out;
  size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 8) return std::unexpected("truncated box header");
    uint64_t size = be32(data.data() + at);
    size_t header = 8;
    // A size of 1 means the real size follows as 64 bits, making the header 16 bytes long; 0 means
    // the box runs to the end of its container.
    if (size == 1) {
      if (data.size() - at < 16) return std::unexpected("truncated box header");
      size = be64(data.data() + at + 8);
      header = 16;
    } else if (size == 0) {
      size = data.size() - at;
    }
    // Comparing with the remaining bytes avoids an addition that a huge 64-bit size could
    // overflow. A size of at least the header also guarantees that the loop moves forward.
    if (size < header || size > data.size() - at) return std::unexpected("box size out of range");
    out.push_back({std::string_view(reinterpret_cast<const char*>(data.data() + at + 4), 4),
                   data.subspan(at + header, size - header)});
    at += size;
  }
  return out;
}

std::optional<Box> find(const std::vector<Box>& boxes, std::string_view type) {
  for (const auto& b : boxes) {
    if (b.type == type) return b;
  }
  return std::nullopt;
}

// The path of boxes below `box`, or none.
std::expected<std::optional<Box>, std::string> descend(Box box, std::initializer_list<std::string_view> path) {
  for (auto type : path) {
    QIRO_TRY(kids, children(box.body));
    auto next = find(kids, type);
    if (!next) return std::optional<Box>();
    // The copy stays valid after kids is gone, since its views refer to the underlying buffer.
    box = *next;
  }
  return std::optional<Box>(box);
}

std::expected<std::optional<VideoSize>, std::string> track_size(Box trak) {
  auto tkhd = descend(trak, {"tkhd"});
  if (!tkhd) return std::unexpected(tkhd.error());
  if (!*tkhd || (*tkhd)->body.size() < 84) return std::unexpected("track without a valid header");
  const auto& header = (*tkhd)->body;
  // The last eight bytes are width and height in 16.16 fixed point, so 0x07800000 >> 16 gives
  // 1920. Counting from the end works for both header versions, whose time fields differ in
  // length.
  VideoSize size{be32(header.data() + header.size() - 8) >> 16 & 0xffff,
                 be32(header.data() + header.size() - 4) >> 16 & 0xffff};
  auto stsd = descend(trak, {"mdia", "minf", "stbl", "stsd"});
  if (!stsd) return std::unexpected(stsd.error());
  if (*stsd && (*stsd)->body.size() >= 8) {
    // Eight bytes of version, flags and entry count come before the sample entries.
    QIRO_TRY(entries, children((*stsd)->body.subspan(8)));
    // Without a long enough "avc1" entry the track header's size stands.
    if (auto avc1 = find(entries, "avc1"); avc1 && avc1->body.size() >= 28) {
      size = {be16(avc1->body.data() + 24), be16(avc1->body.data() + 26)};
    }
  }
  return std::optional<VideoSize>(size);
}

}  // namespace

std::expected<VideoSize, std::string> mp4_video_dimensions(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  struct stat st;
  if (!in || ::stat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  // Top-level boxes are walked by seeking; only "moov" is read.
  uint64_t at = 0;
  std::vector<uint8_t> moov;
  bool found = false;
  // Fewer than eight bytes at the end of the file cannot hold a header and are ignored here,
  // whereas children rejects them.
  while (at + 8 <= file_size) {
    uint8_t head[16];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(head), 8)) return std::unexpected("read failed");
    uint64_t size = be32(head);
    uint64_t header = 8;
    if (size == 1) {
      if (!in.read(reinterpret_cast<char*>(head + 8), 8)) return std::unexpected("truncated box header");
      size = be64(head + 8);
      header = 16;
    } else if (size == 0) {
      size = file_size - at;
    }
    if (size < header || size > file_size - at) return std::unexpected("box size out of range");
    if (std::memcmp(head + 4, "moov", 4) == 0) {
      if (size - header > kMaxMoovBytes) return std::unexpected("moov box too large");
      moov.resize(size - header);
      // The stream already stands just past the header, whether 8 or 16 bytes, so no seek is
      // needed.
      if (!in.read(reinterpret_cast<char*>(moov.data()), static_cast<std::streamsize>(moov.size()))) {
        return std::unexpected("read failed");
      }
      found = true;
      break;
    }
    at += size;
  }
  if (!found) return std::unexpected("no md");
  QIRO_TRY(tracks, children(moov));
  for (const auto& trak : tracks) {
    if (trak.type != "trak") continue;
    auto hdlr = descend(trak, {"mdia", "hdlr"});
    if (!hdlr) return std::unexpected(hdlr.error());
    if (!*hdlr || (*hdlr)->body.size() < 12) return std::unexpected("track without a handler");
    // The handler type follows four bytes of version and flags and four more bytes, hence offset 8
    // and the minimum of 12.
    const std::string_view handler(reinterpret_cast<const char*>((*hdlr)->body.data() + 8), 4);
    if (handler == "soun" || handler == "sbtl") continue;
    if (handler != "vide") return std::unexpected("unsupported handler type");
    QIRO_TRY(size, track_size(trak));
    // track_size returns a filled optional whenever it succeeds.
    return *size;
  }
  return std::unexpected("no md");
}

}  // namespace qiro::app
