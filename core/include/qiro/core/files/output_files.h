#pragma once
// Output file names and the render record carried inside output files: a
// PNG holds the record's JSON as a byte-list text in one zTXt chunk with the
// keyword "zenthorval"; an MP4 holds the JSON itself in one top-level "JSNX"
// box at the end of the file.
//
// The functions here work on the record's JSON text and on bytes or paths;
// render_metadata.h puts the render record on top of them. Everything that
// reads a file treats its bytes as outside input: sizes are checked against
// the data, inflated text is capped at kMaxMetadataBytes, and image sizes are
// limited before any pixel is decoded. Bytes that are not what they should
// be fail with kCorrupt; a file that cannot be read or written with kIo, or
// kNotFound when it does not exist.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qiro/base/bytes.h"
#include "qiro/core/error.h"

namespace qiro::files {

using core::Error;
using core::ErrorKind;
using core::Outcome;

inline constexpr const char* kPngKeyword = "zenthorval";
inline constexpr size_t kMaxMetadataBytes = size_t{64} << 20;
// Largest PNG side the rewrite decodes, and the largest decoded frame.
inline constexpr uint32_t kMaxPngSide = 16384;
inline constexpr uint64_t kMaxPngFrameBytes = uint64_t{1} << 30;
// Largest ancillary chunk (a colour profile, say) the rewrite will buffer.
inline constexpr size_t kMaxPngChunkBytes = size_t{16} << 20;

// The name of output `index` of `count`, with an optional suffix before the
// extension: out.png, 2 of 3 -> out.2.png; suffix 5 -> out.2-5.png. Only the
// file name (after the last '/' or '\') is split at its last dot; a name
// without an extension gets ".png". Never fails.
std::string output_file_name(std::string_view name, uint64_t index, uint64_t count,
                             std::optional<uint64_t> suffix);

// The text after the last '.' of the path's last component; none when the
// component has no dot or its only dot is its first character.
std::optional<std::string_view> file_extension(std::string_view path);

// "[123,34,97]": the decimal byte values, comma-separated, in brackets.
std::string encode_byte_list(ByteView bytes);
// The reverse. Leading and trailing brackets are stripped, each piece must be
// a decimal 0..255 (an optional leading '+'); the first bad piece is the
// error text (so "[]" fails: it holds one empty piece).
Outcome<std::vector<uint8_t>> decode_byte_list(std::string_view text);

// Empty when `bytes` is valid UTF-8, else a text naming the first bad byte.
std::optional<std::string> utf8_error(ByteView bytes);

// Read outcome of a file that may carry the record: the JSON text, or none
// when the file carries no record.
using MetadataText = std::optional<std::string>;

// The PNG `png` re-encoded with `json` as its record: IHDR (same size, bit
// depth and colour type, not interlaced), the chunks a decoder needs
// (PLTE, tRNS, gAMA, cHRM, sRGB, iCCP, sBIT, bKGD), the zTXt record, the
// first frame's rows as stored (an interlaced source is de-interlaced), IEND.
// Text chunks and every other chunk of the source are dropped.
Outcome<std::vector<uint8_t>> png_with_metadata(ByteView png, std::string_view json);

// The record text of the first zTXt chunk before the image data (whatever
// its keyword). A chunk whose text is not a byte list reads as none after
// printing the parse error; one that does not inflate, inflates past the cap
// or is not UTF-8 is an error.
Outcome<MetadataText> png_metadata_text(ByteView png, size_t max_text = kMaxMetadataBytes);

// The MP4 `mp4` with every "JSNX" box removed and one new "JSNX" box holding
// `json` appended. Box sizes (32-bit, 64-bit and to-the-end) are checked
// against the data; a malformed box is an error. A last box that runs to the
// end of the file gets its size written out, so the new box stays outside
// it. Fewer than 8 trailing bytes after the last box are dropped.
Outcome<std::vector<uint8_t>> mp4_with_metadata(ByteView mp4, std::string_view json);

// A source of bytes at offsets: the whole MP4 need not be in memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Reads exactly out.size() bytes at `offset`, or fails.
  virtual Outcome<void> read(uint64_t offset, std::span<uint8_t> out) const = 0;
};

// The text of the first "JSNX" top-level box, none when the walk of the
// top-level boxes ends without one.
Outcome<MetadataText> mp4_metadata_text(const ByteSource& source);
Outcome<MetadataText> mp4_metadata_text(ByteView mp4);

// Whole-file helpers. read_file fails with the system's text. replace_file
// writes `bytes` to a new temporary file in the target's folder, syncs it
// and renames it over the target; on any failure the temporary file is
// removed and the target is unchanged.
//
// The mode says who may read the result. kPlain is a user's file (images,
// exports): a new one gets 0666 less the umask, as a plain create would,
// and a replaced one keeps the target's permission bits. kSecret (tokens,
// keys) is always 0600, whatever the target had.
enum class FileMode { kPlain, kSecret };
Outcome<std::vector<uint8_t>> read_file(const std::string& path);
Outcome<void> replace_file(const std::string& path, ByteView bytes, FileMode mode);

// The file forms. A path whose extension is not exactly "png" (or "mp4")
// is left alone: writing succeeds without touching it, reading finds none.
Outcome<void> write_png_metadata_text(const std::string& path,
                                                         std::string_view json);
Outcome<MetadataText> read_png_metadata_text(const std::string& path);
Outcome<void> write_mp4_metadata_text(const std::string& path,
                                                         std::string_view json);
Outcome<MetadataText> read_mp4_metadata_text(const std::string& path);

}  // namespace qiro::files
