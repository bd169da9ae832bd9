#pragma once
// The picture size of an MP4 video, read from its box structure.

#include <cstdint>
#include <expected>
#include <string>

namespace qiro::app {

struct VideoSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The width and height of the first video track of the MP4 at `path`: its
// "avc1" sample entry's when it has one, else its track header's. Sound and
// subtitle tracks are skipped; another handler type before any video track
// fails with "unsupported handler type", no video track with "no md". An
// unreadable file or a broken box structure fails with its reason. Reads at
// most the "moov" box into memory, capped at 64 MiB.
std::expected<VideoSize, std::string> mp4_video_dimensions(const std::string& path);

}  // namespace qiro::app
