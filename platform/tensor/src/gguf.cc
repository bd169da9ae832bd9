/*
 * Turns the bytes of a GGUF file into a GgufContent and tensors, and writes both back out.
 * parse_gguf walks the input once with a bounds-checked Reader: counts, then metadata, then tensor
 * descriptors, with a Budget capping the memory the header may claim. It then builds the name
 * indexes and checks that the tensor data lies inside the file without overlaps. GgufFile keeps
 * the mapped file beside the parsed content and makes tensors by name, relying on those checks for
 * its pointer arithmetic. serialize_gguf emits the same layout in the same order, so a change to
 * the format has to be made on both sides.
 */
#include "qiro/tensor/gguf.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "internal.h"
#include "qiro/base/try.h"

namespace qiro::tensor {
namespace {

constexpr uint32_t kMagic = 0x46554747;  // "GGUF" little-endian
// Also sizes the fixed array of lengths in parse_gguf, so the check against it must come before
// that array is filled.
constexpr int kMaxDims = 4;
// The outermost array has depth 0, so depths 0 to 7 are accepted; this bounds the recursion of
// read_array.
constexpr int kMaxArrayDepth = 8;

// A cursor over borrowed bytes. It keeps pos_ <= b_.size(), so left() cannot wrap below zero; each
// read checks the room before it advances.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> b) : b_(b) {}
  size_t pos() const { return pos_; }
  size_t left() const { return b_.size() - pos_; }

  template <class T>
  Result<T> get() {
    if (left() < sizeof(T)) return make_error(fmt::format("unexpected end of file at byte {}", pos_));
    T v;
    // Copied rather than cast, because values in the file sit at arbitrary addresses. The bytes
    // are taken in the host's order.
    std::memcpy(&v, b_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }

  // The result is a view into the input, not a copy. The length is compared as 64 bits before it
  // is narrowed to size_t.
  Result<std::span<const std::byte>> bytes(uint64_t n) {
    if (n > left()) return make_error(fmt::format("{} bytes at byte {} run past the end", n, pos_));
    auto out = b_.subspan(pos_, size_t(n));
    pos_ += size_t(n);
    return out;
  }

  // Reads an 8-byte length, then that many characters with no terminator. The length is checked
  // before the string is built, so a huge length is an error and not a huge allocation.
  Result<std::string> str() {
    QIRO_TRY(n, get<uint64_t>());
    if (n > left()) return make_error(fmt::format("string of {} bytes at byte {} runs past the end", n, pos_));
    std::string s(reinterpret_cast<const char*>(b_.data()) + pos_, size_t(n));
    pos_ += size_t(n);
    return s;
  }

 private:
  std::span<const std::byte> b_;
  size_t pos_ = 0;
};

// Smallest encoded size of one value of a type, to bound array counts.
uint64_t min_size(GgufType t) {
  switch (t) {
    case GgufType::kU8: case GgufType::kI8: case GgufType::kBool: return 1;
    case GgufType::kU16: case GgufType::kI16: return 2;
    case GgufType::kU32: case GgufType::kI32: case GgufType::kF32: return 4;
    // For a string this is just its length prefix, the size of an empty one.
    case GgufType::kU64: case GgufType::kI64: case GgufType::kF64: case GgufType::kString: return 8;
    // A 4-byte element type and an 8-byte count, with no elements.
    case GgufType::kArray: return 12;
  }
  // Only reached for a value outside the enumerators. It must not be 0, since read_array divides
  // by the result.
  return 1;
}

// Width of a number or boolean element; 0 for strings and arrays.
uint64_t packed_width(GgufType t) {
  return t == GgufType::kString || t == GgufType::kArray ? 0 : min_size(t);
}

// Heap bytes a std::string of `n` characters holds beyond the object.
uint64_t string_heap(size_t n) { return n > 15 ? n + 1 : 0; }

// Bytes a name costs in its index (up to four 8-byte slots).
constexpr uint64_t kIndexEntryBytes = 32;

// The memory the parsed header holds, against a budget that grows with the
// bytes read: at any point at most kGgufHeaderMemoryFactor bytes per byte
// of header read (or about to be read), plus the slack.
class Budget {
 public:
  // Charges `bytes` of memory; `file_end` is where in the file the data
  // that justifies them ends.
  Result<void> charge(uint64_t bytes, uint64_t file_end) {
    // An array's elements are charged before they are read, against the
    // bytes they must take; those bytes stay counted until read.
    file_end_ = std::max(file_end_, file_end);
    // Keeps the limit from falling back. With 1000 strings starting at byte 100, the array is
    // charged up to byte 100 + 8000 = 8100; the first string then reports a position near 110, but
    // the limit stays that of 8100.
    file_end = file_end_;
    used_ += bytes;
    if (used_ > kGgufHeaderMemoryFactor * file_end + kGgufHeaderMemorySlack) {
      return make_error(fmt::format(
          "header needs more than {} bytes of memory for its first {} bytes (values too many or "
          "too small)",
          kGgufHeaderMemoryFactor * file_end + kGgufHeaderMemorySlack, file_end));
    }
    return {};
  }

  // Room in `v` for one more element, charging what a larger buffer adds.
  template <class V>
  Result<void> grow(V& v, uint64_t file_end) {
    if (v.size() < v.capacity()) return {};
    // Capacity goes 16, 32, 64 and so on, and only the difference is charged: going from 16 to 32
    // costs 16 elements. The charge comes before reserve, so a refused growth allocates nothing.
    size_t cap = std::max<size_t>(16, v.capacity() * 2);
    if (auto c = charge((cap - v.capacity()) * sizeof(typename V::value_type), file_end); !c) return c;
    v.reserve(cap);
    return {};
  }

 private:
  uint64_t used_ = 0;
  uint64_t file_end_ = 0;
};

Result<GgufArray> read_array(Reader& r, int depth, Budget& budget);

// Reads one value whose type tag the caller has already consumed. Numbers are not charged here,
// since they live inside the GgufValue, whose slot parse_gguf charges through grow; only string
// and array contents cost extra. The depth is passed on unchanged, and read_array raises it.
Result<GgufValue> read_value(Reader& r, GgufType t, int depth, Budget& budget) {
  // The result keeps its exact C++ type, which selects the alternative of the variant and so what
  // type() later reports.
  auto wrap = [](auto res) -> Result<GgufValue> {
    if (!res) return std::unexpected(res.error());
    return GgufValue{std::move(*res)};
  };
  switch (t) {
    case GgufType::kU8: return wrap(r.get<uint8_t>());
    case GgufType::kI8: return wrap(r.get<int8_t>());
    case GgufType::kU16: return wrap(r.get<uint16_t>());
    case GgufType::kI16: return wrap(r.get<int16_t>());
    case GgufType::kU32: return wrap(r.get<uint32_t>());
    case GgufType::kI32: return wrap(r.get<int32_t>());
    case GgufType::kF32: return wrap(r.get<float>());
    case GgufType::kU64: return wrap(r.get<uint64_t>());
    case GgufType::kI64: return wrap(r.get<int64_t>());
    case GgufType::kF64: return wrap(r.get<double>());
    case GgufType::kBool: {
      QIRO_TRY(b, r.get<uint8_t>());
      // The byte has already been consumed, so its position is one back.
      if (b > 1) return make_error(fmt::format("bad boolean {} at byte {}", b, r.pos() - 1));
      return GgufValue{bool(b)};
    }
    case GgufType::kString: {
      QIRO_TRY(s, r.str());
      QIRO_TRY_VOID(budget.charge(string_heap(s.size()), r.pos()));
      return GgufValue{std::move(s)};
    }
    case GgufType::kArray: return wrap(read_array(r, depth, budget));
  }
  return make_error(fmt::format("unknown value type {}", uint32_t(t)));
}

// Reads the element type, the count and the elements, and fills just one of packed, strings and
// arrays according to the type. Elements carry no tag of their own, but a nested array starts with
// its own type and count.
Result<GgufArray> read_array(Reader& r, int depth, Budget& budget) {
  if (depth >= kMaxArrayDepth) return make_error("arrays nested too deeply");
  auto et = r.get<uint32_t>();
  // The count is read only if the type was; otherwise the type's error is returned here, which is
  // what makes the later uses of *et valid.
  QIRO_TRY(n, et ? r.get<uint64_t>() : Result<uint64_t>(std::unexpected(et.error())));
  if (*et > uint32_t(GgufType::kF64)) return make_error(fmt::format("unknown value type {}", *et));
  GgufArray a;
  a.type = GgufType(*et);
  // Dividing instead of multiplying keeps a huge count from overflowing: with 100 bytes left, at
  // most 25 u32 values pass. From here on, n * min_size fits in what is left of the input.
  if (n > r.left() / min_size(a.type)) {
    return make_error(fmt::format("array of {} values at byte {} runs past the end", n, r.pos()));
  }
  const uint64_t end = r.pos() + n * min_size(a.type);  // at least this far
  if (uint64_t width = packed_width(a.type)) {
    QIRO_TRY_VOID(budget.charge(n * width, end));
    QIRO_TRY(b, r.bytes(n * width));
    if (a.type == GgufType::kBool) {
      for (size_t i = 0; i < b.size(); ++i) {
        if (uint8_t(b[i]) > 1) {
          // The reader already stands behind the whole block. For 10 booleans at bytes 40 to 49
          // the position is 50, so a bad one at i = 3 is reported at 50 - 10 + 3 = 43.
          return make_error(fmt::format("bad boolean {} at byte {}", uint8_t(b[i]), r.pos() - b.size() + i));
        }
      }
    }
    a.packed.assign(b.begin(), b.end());
  } else if (a.type == GgufType::kString) {
    // The string objects are paid for before reserve, since an empty string takes 8 bytes in the
    // file but a whole std::string in memory. Longer contents are charged one by one as they are
    // read.
    QIRO_TRY_VOID(budget.charge(n * sizeof(std::string), end));
    a.strings.reserve(size_t(n));
    for (uint64_t i = 0; i < n; ++i) {
      QIRO_TRY(s, r.str());
      QIRO_TRY_VOID(budget.charge(string_heap(s.size()), r.pos()));
      a.strings.push_back(std::move(s));
    }
  } else {
    // The same up-front charge as for strings: 12 bytes of file can stand for a whole GgufArray
    // object.
    QIRO_TRY_VOID(budget.charge(n * sizeof(GgufArray), end));
    a.arrays.reserve(size_t(n));
    for (uint64_t i = 0; i < n; ++i) {
      QIRO_TRY(inner, read_array(r, depth + 1, budget));
      a.arrays.push_back(std::move(inner));
    }
  }
  return a;
}

void put_bytes(std::vector<std::byte>& out, const void* p, size_t n) {
  // An empty vector may give a null pointer, which must not reach memcpy.
  if (n == 0) return;
  size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, p, n);
}
// Callers name T explicitly because it fixes the width in the file: a size_t passed to
// put<uint64_t> takes 8 bytes on any host.
template <class T>
void put(std::vector<std::byte>& out, T v) {
  put_bytes(out, &v, sizeof(T));
}
void put_str(std::vector<std::byte>& out, const std::string& s) {
  put<uint64_t>(out, s.size());
  put_bytes(out, s.data(), s.size());
}

// The counterpart of read_array. The count comes from size(), which goes by the type, so the
// elements must be in the member that belongs to that type; the other two are expected to be empty
// and then add nothing.
void write_array(std::vector<std::byte>& out, const GgufArray& a) {
  put<uint32_t>(out, uint32_t(a.type));
  put<uint64_t>(out, a.size());
  put_bytes(out, a.packed.data(), a.packed.size());
  for (const auto& s : a.strings) put_str(out, s);
  for (const auto& inner : a.arrays) write_array(out, inner);
}

// Writes the payload only; serialize_gguf puts the type tag in front of it.
void write_value(std::vector<std::byte>& out, const GgufValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          put_str(out, x);
        } else if constexpr (std::is_same_v<T, GgufArray>) {
          write_array(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          put<uint8_t>(out, x ? 1 : 0);
        } else {
          put<T>(out, x);
        }
      },
      v.v);
}

// The index is not checked. Copying avoids any demand on the alignment of the packed bytes.
template <class T>
T unpack(const std::vector<std::byte>& packed, size_t i) {
  T v;
  std::memcpy(&v, packed.data() + i * sizeof(T), sizeof(T));  // little-endian, as the host
  return v;
}

// Tensors whose data overlap would share bytes under two names: sorted by
// offset, each must begin at or after the end of the one before.
Result<void> check_overlap(const std::vector<GgufTensorInfo>& tensors) {
  // Pointers are sorted rather than the tensors, so the caller's order stays as it was.
  std::vector<const GgufTensorInfo*> order;
  order.reserve(tensors.size());
  for (const auto& t : tensors) {
    // An empty tensor shares no bytes, and may have the same offset as the tensor after it.
    if (t.byte_size() > 0) order.push_back(&t);
  }
  auto by_offset = [](const GgufTensorInfo* a, const GgufTensorInfo* b) { return a->offset < b->offset; };
  // Writers store tensors in data order; sort only the files that do not.
  if (!std::is_sorted(order.begin(), order.end(), by_offset)) std::sort(order.begin(), order.end(), by_offset);
  for (size_t i = 1; i < order.size(); ++i) {
    const GgufTensorInfo& before = *order[i - 1];
    // Comparing neighbours is enough, as each one starts after the end of all before it. A tensor
    // of 100 bytes at offset 0 collides with one at 96 but not with one at 128. The sum cannot
    // overflow, because parse_gguf has already checked that each tensor ends within the file.
    if (order[i]->offset < before.offset + uint64_t(before.byte_size())) {
      return make_error(fmt::format("tensor \"{}\": data overlaps tensor \"{}\"", order[i]->name,
                                    before.name));
    }
  }
  return {};
}

}  // namespace

// The table is indexed by the position of the alternative in the variant, so its order must match
// the variant's declaration exactly.
GgufType GgufValue::type() const {
  static constexpr GgufType kTypes[] = {GgufType::kU8,  GgufType::kI8,  GgufType::kU16, GgufType::kI16,
                                        GgufType::kU32, GgufType::kI32, GgufType::kF32, GgufType::kBool,
                                        GgufType::kString, GgufType::kArray, GgufType::kU64,
                                        GgufType::kI64, GgufType::kF64};
  return kTypes[v.index()];
}

// Gives integers of any width, but nothing for booleans, floats, strings and arrays, nor for a u64
// of 2^63 or more, which would turn negative.
std::optional<int64_t> GgufValue::as_int() const {
  return std::visit(
      [](const auto& x) -> std::optional<int64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          if constexpr (std::is_same_v<T, uint64_t>) {
            if (x > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
          }
          return int64_t(x);
        }
        return std::nullopt;
      },
      v);
}

// Integers go through as_int, so a u64 above the int64_t range gives nothing here too. Integers
// beyond 2^53 may be rounded.
std::optional<double> GgufValue::as_float() const {
  if (auto* f = std::get_if<float>(&v)) return *f;
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto i = as_int()) return double(*i);
  return std::nullopt;
}

// Packed elements are counted from their bytes: 12 bytes of u32 are 3 elements.
size_t GgufArray::size() const {
  if (uint64_t width = packed_width(type)) return packed.size() / width;
  return type == GgufType::kString ? strings.size() : arrays.size();
}

// The index must be below size(); it is not checked. The element is returned by value, so a string
// or a nested array is copied in full.
GgufValue GgufArray::at(size_t i) const {
  switch (type) {
    case GgufType::kU8: return {unpack<uint8_t>(packed, i)};
    case GgufType::kI8: return {unpack<int8_t>(packed, i)};
    case GgufType::kU16: return {unpack<uint16_t>(packed, i)};
    case GgufType::kI16: return {unpack<int16_t>(packed, i)};
    case GgufType::kU32: return {unpack<uint32_t>(packed, i)};
    case GgufType::kI32: return {unpack<int32_t>(packed, i)};
    case GgufType::kF32: return {unpack<float>(packed, i)};
    case GgufType::kBool: return {packed[i] != std::byte{0}};
    case GgufType::kString: return {strings[i]};
    case GgufType::kArray: return {arrays[i]};
    case GgufType::kU64: return {unpack<uint64_t>(packed, i)};
    case GgufType::kI64: return {unpack<int64_t>(packed, i)};
    case GgufType::kF64: return {unpack<double>(packed, i)};
  }
  return {};
}

// Builds the same storage that read_array does, so size(), at() and write_array work on either.
// The type is a parameter because an empty list of values could not supply it.
Result<GgufArray> gguf_array(GgufType type, std::span<const GgufValue> values) {
  GgufArray a;
  a.type = type;
  for (const GgufValue& v : values) {
    if (v.type() != type) return make_error("array element of another type");
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) {
            a.strings.push_back(x);
          } else if constexpr (std::is_same_v<T, GgufArray>) {
            a.arrays.push_back(x);
          } else if constexpr (std::is_same_v<T, bool>) {
            // One byte per boolean, the width that size() and at() count on.
            a.packed.push_back(std::byte(x ? 1 : 0));
          } else {
            put<T>(a.packed, x);
          }
        },
        v.v);
  }
  return a;
}

namespace {

uint64_t name_hash(std::string_view s) { return std::hash<std::string_view>()(s); }

// The slot of `name` in `slots`, or of the empty slot where it would go.
template <class NameAt>
size_t find_slot(const std::vector<uint64_t>& slots, std::string_view name, NameAt name_at) {
  // The mask works only if the number of slots is a power of two, and the loop ends only if a
  // matching or an empty slot exists. build_index provides both.
  const size_t mask = slots.size() - 1;
  const uint64_t h = name_hash(name);
  for (size_t at = size_t(h) & mask;; at = (at + 1) & mask) {
    uint64_t slot = slots[at];
    if (slot == 0) return at;
    // A slot holds the upper 32 bits of the hash and, below them, the position plus one; 0 means
    // empty. Comparing the hash bits first avoids fetching the name for almost every slot that
    // holds another one.
    if ((slot >> 32) == (h >> 32) && name_at(size_t(slot & 0xffffffff) - 1) == name) return at;
  }
}

// Fills `slots` with positions 0..n-1; the position of the first name found
// twice, if any.
template <class NameAt>
std::optional<size_t> build_index(std::vector<uint64_t>& slots, size_t n, NameAt name_at) {
  // At least half the slots stay empty, which keeps probing short. For 3 names there are 16 slots;
  // for 33 names, 66 is rounded up to 128, just under the four slots per name that
  // kIndexEntryBytes allows for.
  slots.assign(std::bit_ceil(std::max<size_t>(2 * n, 16)), 0);
  for (size_t i = 0; i < n; ++i) {
    std::string_view name = name_at(i);
    size_t at = find_slot(slots, name, name_at);
    // find_slot stops at an occupied slot only when the names are equal, so this is a repeat and i
    // is its second position.
    if (slots[at] != 0) return i;
    // The shifts clear the low half to make room for the position. Adding one keeps the entry for
    // position 0 from looking like an empty slot.
    slots[at] = (name_hash(name) >> 32 << 32) | uint64_t(i + 1);
  }
  return std::nullopt;
}

template <class NameAt>
std::optional<size_t> look_up(const std::vector<uint64_t>& slots, std::string_view name, NameAt name_at) {
  // An index that was never built has no slots, and the mask in find_slot would be meaningless.
  if (slots.empty()) return std::nullopt;
  uint64_t slot = slots[find_slot(slots, name, name_at)];
  if (slot == 0) return std::nullopt;
  return size_t(slot & 0xffffffff) - 1;
}

}  // namespace

// Returns null for an unknown key. The pointer leads into the metadata vector, so it lasts only
// until that vector changes, and after such a change reindex() must run before the next lookup.
const GgufValue* GgufContent::get(std::string_view key) const {
  auto i = look_up(metadata_index_, key, [&](size_t j) -> std::string_view { return metadata[j].first; });
  return i ? &metadata[*i].second : nullptr;
}

const GgufTensorInfo* GgufContent::tensor_info(std::string_view name) const {
  auto i = look_up(tensor_index_, name, [&](size_t j) -> std::string_view { return tensors[j].name; });
  return i ? &tensors[*i] : nullptr;
}

// Rebuilds both indexes from the vectors and doubles as the check for duplicate names. The limit
// on the sizes exists because a position plus one has to fit in the low 32 bits of a slot.
Result<void> GgufContent::reindex() {
  if (metadata.size() >= 0xffffffff || tensors.size() >= 0xffffffff) return make_error("too many names");
  if (auto twice = build_index(metadata_index_, metadata.size(),
                               [&](size_t j) -> std::string_view { return metadata[j].first; })) {
    return make_error(fmt::format("metadata \"{}\" appears twice", metadata[*twice].first));
  }
  if (auto twice = build_index(tensor_index_, tensors.size(),
                               [&](size_t j) -> std::string_view { return tensors[j].name; })) {
    return make_error(fmt::format("tensor \"{}\": appears twice", tensors[*twice].name));
  }
  return {};
}

// Maps the type ids of ggml to DType, with nothing for ids that have no counterpart here. It must
// stay the inverse of ggml_type_id, or files written here would read back with other types.
std::optional<DType> dtype_from_ggml(uint32_t id) {
  switch (id) {
    case 0: return DType::kF32;
    case 1: return DType::kF16;
    case 2: return DType::kQ4_0;
    case 3: return DType::kQ4_1;
    case 6: return DType::kQ5_0;
    case 7: return DType::kQ5_1;
    case 8: return DType::kQ8_0;
    case 9: return DType::kQ8_1;
    case 10: return DType::kQ2_K;
    case 11: return DType::kQ3_K;
    case 12: return DType::kQ4_K;
    case 13: return DType::kQ5_K;
    case 14: return DType::kQ6_K;
    case 15: return DType::kQ8_K;
    case 27: return DType::kI64;
    case 28: return DType::kF64;
    case 30: return DType::kBF16;
    default: return std::nullopt;
  }
}

// The largest uint32_t stands for a type without an id; serialize_gguf tests for it before
// writing.
uint32_t ggml_type_id(DType t) {
  switch (t) {
    case DType::kF32: return 0;
    case DType::kF16: return 1;
    case DType::kQ4_0: return 2;
    case DType::kQ4_1: return 3;
    case DType::kQ5_0: return 6;
    case DType::kQ5_1: return 7;
    case DType::kQ8_0: return 8;
    case DType::kQ8_1: return 9;
    case DType::kQ2_K: return 10;
    case DType::kQ3_K: return 11;
    case DType::kQ4_K: return 12;
    case DType::kQ5_K: return 13;
    case DType::kQ6_K: return 14;
    case DType::kQ8_K: return 15;
    case DType::kI64: return 27;
    case DType::kF64: return 28;
    case DType::kBF16: return 30;
    default: return std::numeric_limits<uint32_t>::max();
  }
}

// Names and values are copied out of the input, while tensor data is recorded only as offsets. The
// first problem found ends the parse with an error, and no partial content is returned.
Result<GgufContent> parse_gguf(std::span<const std::byte> file) {
  Reader r(file);
  auto magic = r.get<uint32_t>();
  if (!magic || *magic != kMagic) return make_error("not a GGUF file (bad magic)");
  auto version = r.get<uint32_t>();
  if (!version) return std::unexpected(version.error());
  if (*version != 2 && *version != 3) {
    return make_error(fmt::format("unsupported GGUF version {}", *version));
  }
  QIRO_TRY(n_tensors, r.get<uint64_t>());
  QIRO_TRY(n_kv, r.get<uint64_t>());
  // A key is at least 8 + 4 + 1 bytes, a tensor descriptor 8 + 4 + 4 + 8.
  if (n_kv > r.left() / 13) return make_error(fmt::format("metadata count {} exceeds the file", n_kv));
  if (n_tensors > r.left() / 24) return make_error(fmt::format("tensor count {} exceeds the file", n_tensors));
  GgufContent c;
  c.version = *version;
  Budget budget;
  // A position rather than a pointer, because the metadata vector may move as it grows.
  std::optional<size_t> alignment_at;
  for (uint64_t i = 0; i < n_kv; ++i) {
    QIRO_TRY(key, r.str());
    QIRO_TRY(t, r.get<uint32_t>());
    if (t > uint32_t(GgufType::kF64)) {
      return make_error(fmt::format("metadata \"{}\": unknown value type {}", key, t));
    }
    auto v = read_value(r, GgufType(t), 0, budget);
    if (!v) return make_error(fmt::format("metadata \"{}\": {}", key, v.error().message));
    // Makes the room under the budget first, so that emplace_back below does not reallocate on its
    // own.
    QIRO_TRY_VOID(budget.grow(c.metadata, r.pos()));
    if (auto g = budget.charge(string_heap(key.size()) + kIndexEntryBytes, r.pos()); !g) {
      return std::unexpected(g.error());
    }
    // Must come before the key is moved away; the current size is the position the entry is about
    // to take.
    if (key == "general.alignment") alignment_at = c.metadata.size();
    c.metadata.emplace_back(std::move(key), std::move(*v));
  }
  if (alignment_at) {
    const GgufValue& a = c.metadata[*alignment_at].second;
    auto* u = std::get_if<uint32_t>(&a.v);
    // A power of two has a single bit set: 32 & 31 is 0, while 48 & 47 is 32. Zero would pass that
    // test, so it is refused separately, as the alignment is used as a divisor below.
    if (!u || *u == 0 || (*u & (*u - 1)) != 0) {
      return make_error("general.alignment is not a power of two (u32)");
    }
    c.alignment = *u;
  }
  // A descriptor takes at least 24 bytes of the file and its record fewer
  // than 4 times that, so the records are reserved at once.
  if (auto g = budget.charge(n_tensors * sizeof(GgufTensorInfo), r.pos() + n_tensors * 24); !g) {
    return std::unexpected(g.error());
  }
  c.tensors.reserve(size_t(n_tensors));
  for (uint64_t i = 0; i < n_tensors; ++i) {
    QIRO_TRY(name, r.str());
    // Refers to name by reference, so it may only be used before name is moved into info.
    auto bad = [&](std::string_view what) {
      return make_error(fmt::format("tensor \"{}\": {}", name, what));
    };
    QIRO_TRY(nd, r.get<uint32_t>());
    if (nd > uint32_t(kMaxDims)) return bad(fmt::format("{} dimensions", nd));
    GgufTensorInfo info;
    // The product of the non-zero lengths is bounded too, so that strides
    // of an empty tensor cannot overflow either.
    uint64_t nonzero = 1;
    int64_t ne[kMaxDims] = {};
    for (uint32_t d = 0; d < nd; ++d) {
      QIRO_TRY(n, r.get<uint64_t>());
      // Caps the product at 2^56 without computing an overflowing one: after a length of 2^40, a
      // second of 2^20 exceeds 2^56 / 2^40 = 2^16 and is refused. It also makes the cast to
      // int64_t lossless.
      if (n > (uint64_t(1) << 56) || (n != 0 && nonzero > (uint64_t(1) << 56) / n)) {
        return bad("too many elements");
      }
      if (n != 0) nonzero *= n;
      ne[d] = int64_t(n);
    }
    // The file lists the innermost length first, while shape has the outermost first: lengths 4, 3
    // become the shape {3, 4}. Without dimensions the shape is empty, a scalar.
    info.shape.assign(std::make_reverse_iterator(ne + nd), std::make_reverse_iterator(ne));
    auto type = r.get<uint32_t>();
    if (!type) return std::unexpected(type.error());
    auto dt = dtype_from_ggml(*type);
    if (!dt) return bad(fmt::format("unsupported type {}", *type));
    info.dtype = *dt;
    // ne[0] is the row length, and blocks do not span rows: a row of 48 in blocks of 32 would
    // leave half a block.
    if (nd > 0 && ne[0] % block_elements(*dt) != 0) {
      return bad(fmt::format("row of {} is not whole {} blocks", ne[0], dtype_name(*dt)));
    }
    if (nd == 0 && is_quantized(*dt)) return bad("quantised scalar");
    QIRO_TRY(off, r.get<uint64_t>());
    // Offsets count from the start of the data section, not of the file. This needs the final
    // alignment, which is why all metadata is read first.
    if (off % c.alignment != 0) return bad("data offset is not aligned");
    info.offset = off;
    info.name = std::move(name);
    if (auto g = budget.charge(string_heap(info.name.size()) + info.shape.capacity() * sizeof(int64_t) +
                                   kIndexEntryBytes,
                               r.pos());
        !g) {
      return std::unexpected(g.error());
    }
    c.tensors.push_back(std::move(info));
  }
  QIRO_TRY_VOID(c.reindex());
  uint64_t pos = r.pos();
  // Rounds the end of the header up to the alignment: with 32, position 1000 gives 1031 / 32 * 32
  // = 1024.
  c.data_offset = (pos + c.alignment - 1) / c.alignment * c.alignment;
  // A file without tensors may end before the padding does, so a short file counts as having no
  // data and is an error only if there are tensors.
  uint64_t data_size = file.size() >= c.data_offset ? file.size() - c.data_offset : 0;
  if (!c.tensors.empty() && file.size() < c.data_offset) return make_error("data section missing");
  for (const auto& t : c.tensors) {
    uint64_t bytes = uint64_t(t.byte_size());
    // Written as a subtraction so that offset plus size cannot overflow: with 100 bytes of data, a
    // tensor of 40 at offset 64 fails because only 36 remain.
    if (t.offset > data_size || bytes > data_size - t.offset) {
      return make_error(fmt::format("tensor \"{}\": data lies past the end of the file", t.name));
    }
  }
  QIRO_TRY_VOID(check_overlap(c.tensors));
  return c;
}

Result<GgufFile> GgufFile::open(const std::filesystem::path& path) {
  QIRO_TRY(m, MappedFile::open(path));
  auto c = parse_gguf(m->bytes());
  if (!c) return make_error(fmt::format("{}: {}", path.string(), c.error().message));
  GgufFile f;
  // The content holds only offsets to the data, so the mapping has to be kept with it for tensor()
  // to read from.
  f.file_ = std::move(m);
  f.content_ = std::move(*c);
  return f;
}

// Uses the mapped bytes in place where the address permits and copies them otherwise.
Result<Tensor> GgufFile::tensor(std::string_view name) const {
  const GgufTensorInfo* info = content_.tensor_info(name);
  if (!info) return make_error(fmt::format("cannot find tensor \"{}\" in {}", name, path().string()));
  // Stays within the mapping because parse_gguf has checked the offset and size of every tensor
  // against the file.
  const std::byte* p = file_->bytes().data() + content_.data_offset + info->offset;
  size_t bytes = size_t(info->byte_size());
  // Quantised blocks hold 2-byte fields: an odd address needs a copy, as
  // does an address not aligned for a plain element type.
  size_t need = is_quantized(info->dtype) ? 2 : size_t(block_bytes(info->dtype));
  // The file may declare an alignment as small as 1, so the address has to be tested: a tensor of
  // 4-byte floats at an address ending in 2 is copied.
  if (reinterpret_cast<uintptr_t>(p) % need == 0) {
    // The storage points into the mapped file, so file_ is passed along with the pointer.
    auto storage = Storage::borrow(p, bytes, file_);
    return Tensor(std::move(storage), info->dtype, info->shape, contiguous_strides(info->shape), 0);
  }
  return from_bytes(std::span(p, bytes), info->dtype, info->shape);
}

// Works in two passes over the tensors: the first writes descriptors with computed offsets, the
// second appends the data. Both must round sizes the same way, or the offsets would point at the
// wrong bytes.
Result<std::vector<std::byte>> serialize_gguf(
    std::span<const std::pair<std::string, GgufValue>> metadata,
    std::span<const std::pair<std::string, Tensor>> tensors) {
  // Used unless the metadata sets general.alignment; it has to be settled before any offset is
  // computed.
  uint64_t alignment = 32;
  for (const auto& [k, v] : metadata) {
    if (k == "general.alignment") {
      auto* u = std::get_if<uint32_t>(&v.v);
      if (!u || *u == 0 || (*u & (*u - 1)) != 0) {
        return make_error("general.alignment must be a power of two (u32)");
      }
      alignment = *u;
    }
  }
  std::vector<std::byte> out;
  put<uint32_t>(out, kMagic);
  put<uint32_t>(out, 3);
  put<uint64_t>(out, tensors.size());
  put<uint64_t>(out, metadata.size());
  for (const auto& [k, v] : metadata) {
    put_str(out, k);
    put<uint32_t>(out, uint32_t(v.type()));
    write_value(out, v);
  }
  uint64_t offset = 0;
  for (const auto& [name, t] : tensors) {
    if (ggml_type_id(t.dtype()) == std::numeric_limits<uint32_t>::max()) {
      return make_error(fmt::format("tensor \"{}\": GGUF cannot hold {}", name, dtype_name(t.dtype())));
    }
    if (t.rank() > kMaxDims) return make_error(fmt::format("tensor \"{}\": more than 4 axes", name));
    put_str(out, name);
    put<uint32_t>(out, uint32_t(t.rank()));
    // Innermost length first, the reverse of shape, which parse_gguf turns round again: {3, 4} is
    // written as 4, 3.
    for (int d = t.rank() - 1; d >= 0; --d) put<uint64_t>(out, uint64_t(t.shape()[size_t(d)]));
    put<uint32_t>(out, ggml_type_id(t.dtype()));
    put<uint64_t>(out, offset);
    // The next tensor starts at the following multiple of the alignment: 100 bytes at 32 take up
    // (100 + 31) / 32 * 32 = 128.
    offset += (uint64_t(t.nbytes()) + alignment - 1) / alignment * alignment;
  }
  // Pads the header with zero bytes, so the data begins where parse_gguf computes data_offset.
  out.resize((out.size() + alignment - 1) / alignment * alignment);
  for (const auto& [name, t] : tensors) {
    // A strided tensor has to be laid out in row order before its bytes can be copied as one
    // block. Doing this per tensor keeps only one such copy at a time.
    Tensor c = contiguous(t);
    size_t at = out.size();
    out.resize(at + (size_t(c.nbytes()) + alignment - 1) / alignment * alignment);
    if (c.nbytes()) std::memcpy(out.data() + at, c.raw(), size_t(c.nbytes()));
  }
  return out;
}

// The whole file is built in memory first, so a tensor or alignment that cannot be stored is
// reported before anything is written to the path.
Result<void> write_gguf(const std::filesystem::path& path,
                        std::span<const std::pair<std::string, GgufValue>> metadata,
                        std::span<const std::pair<std::string, Tensor>> tensors) {
  QIRO_TRY(bytes, serialize_gguf(metadata, tensors));
  return write_bytes_atomically(path, bytes);
}

}  // namespace qiro::tensor
