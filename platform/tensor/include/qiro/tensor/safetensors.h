// safetensors weight files: an 8-byte little-endian header length, a JSON
// header naming each tensor's type, shape and byte range, then the data.
// Files are untrusted: every length, offset and count is checked, and a bad
// file gives an error that names the file (and the key), never a crash.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qiro/tensor/mapped_file.h"
#include "qiro/tensor/tensor.h"

namespace qiro::tensor {

struct SafetensorsEntry {
  DType dtype = DType::kF32;
  Dims shape;
  uint64_t begin = 0;  // byte range within the data section
  uint64_t end = 0;
};

struct SafetensorsHeader {
  std::map<std::string, SafetensorsEntry> entries;
  std::map<std::string, std::string> metadata;  // "__metadata__"
  uint64_t data_offset = 0;                     // 8 + header length
};

// Largest JSON header accepted (the format's own limit is 100 MB).
inline constexpr uint64_t kMaxSafetensorsHeader = 100'000'000;
// Most axes a tensor may have.
inline constexpr size_t kMaxSafetensorsAxes = 16;
// The parsed header may take at most this many bytes of memory per byte of
// header text, plus the slack; a header needing more is refused.
inline constexpr uint64_t kSafetensorsHeaderMemoryFactor = 8;
inline constexpr uint64_t kSafetensorsHeaderMemorySlack = 1 << 20;

// Parses and checks the header of a whole file image: known types, shapes
// whose byte size matches the range, and ranges that tile the data section
// exactly (no overlap, no gap, nothing after the last tensor). Values the
// format does not use are checked but not kept, and the header's records
// are bounded in memory (see kSafetensorsHeaderMemoryFactor).
Result<SafetensorsHeader> parse_safetensors(std::span<const std::byte> file);

// One mapped safetensors file. Tensors are views into the mapping when their
// data is aligned for their type, else copies.
class SafetensorsFile {
 public:
  static Result<SafetensorsFile> open(const std::filesystem::path& path);

  const SafetensorsHeader& header() const { return header_; }
  const std::filesystem::path& path() const { return file_->path(); }
  bool contains(const std::string& name) const { return header_.entries.count(name) != 0; }
  Result<Tensor> tensor(const std::string& name) const;

 private:
  std::shared_ptr<const MappedFile> file_;
  SafetensorsHeader header_;
};

// Several files read as one set of names (sharded checkpoints). A name found
// in two files is an error at open.
class SafetensorsSet {
 public:
  static Result<SafetensorsSet> open(std::span<const std::filesystem::path> paths);

  bool contains(const std::string& name) const { return where_.count(name) != 0; }
  const SafetensorsEntry* entry(const std::string& name) const;
  std::vector<std::string> names() const;
  Result<Tensor> tensor(const std::string& name) const;

 private:
  std::vector<SafetensorsFile> files_;
  std::map<std::string, size_t> where_;
};

// The bytes of a safetensors file holding `tensors` (plain types only) in
// the given order, with optional metadata; header padded to 8 bytes.
Result<std::vector<std::byte>> serialize_safetensors(
    std::span<const std::pair<std::string, Tensor>> tensors,
    const std::map<std::string, std::string>& metadata = {});
// Writes them to `path` (through a temporary file renamed into place).
Result<void> write_safetensors(const std::filesystem::path& path,
                               std::span<const std::pair<std::string, Tensor>> tensors,
                               const std::map<std::string, std::string>& metadata = {});

// "F32", "BF16", … and back; only the types the library has.
std::string_view safetensors_dtype_name(DType t);

}  // namespace qiro::tensor
