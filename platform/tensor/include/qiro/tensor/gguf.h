// GGUF weight files (versions 2 and 3): metadata of every value type,
// tensor descriptors, and aligned tensor data. Files are untrusted: every
// count, length and offset is bounded before it is used.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qiro/tensor/mapped_file.h"
#include "qiro/tensor/tensor.h"

namespace qiro::tensor {

enum class GgufType : uint32_t {
  kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32 = 6, kBool = 7,
  kString = 8, kArray = 9, kU64 = 10, kI64 = 11, kF64 = 12,
};

struct GgufValue;
// An array of one element type. Numbers and booleans stay packed as the file
// stores them (little-endian, the type's width each), so an array costs
// about its size in the file.
struct GgufArray {
  GgufType type = GgufType::kU8;  // element type
  std::vector<std::byte> packed;      // number and boolean elements
  std::vector<std::string> strings;   // String elements
  std::vector<GgufArray> arrays;      // Array elements

  size_t size() const;
  // Element `i` (< size()) as a value.
  GgufValue at(size_t i) const;
};
struct GgufValue {
  std::variant<uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, float, bool, std::string,
               GgufArray, uint64_t, int64_t, double>
      v;
  GgufType type() const;
  // The value as an integer / float / text when it is one (any width).
  std::optional<int64_t> as_int() const;
  std::optional<double> as_float() const;
  const std::string* as_string() const { return std::get_if<std::string>(&v); }
  const GgufArray* as_array() const { return std::get_if<GgufArray>(&v); }
};
// An array of `type` holding `values`, each of that type (else an error).
Result<GgufArray> gguf_array(GgufType type, std::span<const GgufValue> values);

struct GgufTensorInfo {
  std::string name;
  Dims shape;       // outermost first (the file stores the reverse)
  DType dtype = DType::kF32;
  uint64_t offset = 0;  // from the start of the data section
  int64_t element_count() const { return tensor::element_count(shape); }
  int64_t byte_size() const { return storage_bytes(dtype, element_count()); }
};

struct GgufContent {
  uint32_t version = 3;
  std::vector<std::pair<std::string, GgufValue>> metadata;  // in file order
  std::vector<GgufTensorInfo> tensors;                      // in file order
  uint64_t alignment = 32;
  uint64_t data_offset = 0;  // start of the data section in the file

  // Lookups by name, through an index that parse_gguf builds; after changing
  // `metadata` or `tensors` by hand, call reindex().
  const GgufValue* get(std::string_view key) const;
  const GgufTensorInfo* tensor_info(std::string_view name) const;
  // Rebuilds the index; a name that appears twice is an error naming it.
  Result<void> reindex();

 private:
  // Open-addressing tables over positions in `metadata` and `tensors`: a
  // slot holds the name's hash in its high half and position + 1 in its low
  // half, 0 when empty. Positions, not pointers, so copies stay valid.
  std::vector<uint64_t> metadata_index_, tensor_index_;
};

// The parsed header may take at most this many bytes of memory per byte of
// the header read so far, plus the slack; a file needing more is refused.
inline constexpr uint64_t kGgufHeaderMemoryFactor = 8;
inline constexpr uint64_t kGgufHeaderMemorySlack = 1 << 20;

// GGML type ids of the file format ↔ our types.
std::optional<DType> dtype_from_ggml(uint32_t id);
uint32_t ggml_type_id(DType t);

// Parses the header, metadata and tensor descriptors of a whole file image
// and checks that every tensor lies inside it and no two tensors' data
// overlap. Names (keys and tensor names) must be unique. Memory is bounded
// (kGgufHeaderMemoryFactor), and the time is linear in the header's size.
Result<GgufContent> parse_gguf(std::span<const std::byte> file);

// A mapped GGUF file; tensors are views into the mapping.
class GgufFile {
 public:
  static Result<GgufFile> open(const std::filesystem::path& path);
  const GgufContent& content() const { return content_; }
  const std::filesystem::path& path() const { return file_->path(); }
  Result<Tensor> tensor(std::string_view name) const;

 private:
  std::shared_ptr<const MappedFile> file_;
  GgufContent content_;
};

// The bytes of a GGUF file (version 3) with the metadata and tensors in the
// given order; "general.alignment" in the metadata (u32) sets the alignment.
Result<std::vector<std::byte>> serialize_gguf(
    std::span<const std::pair<std::string, GgufValue>> metadata,
    std::span<const std::pair<std::string, Tensor>> tensors);
Result<void> write_gguf(const std::filesystem::path& path,
                        std::span<const std::pair<std::string, GgufValue>> metadata,
                        std::span<const std::pair<std::string, Tensor>> tensors);

}  // namespace qiro::tensor
