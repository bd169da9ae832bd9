/*
 * Describes key and value types and converts type names and integers to and from their stored
 * bytes. A stored name is one classification byte followed by UTF-8 text, which is checked in full
 * on reading, so damaged bytes become a corruption error. A type without a width has values of
 * varying length.
 */
#include "vask/types.h"

#include "btree/page_format.h"
#include "util/bytes.h"

namespace vask {

namespace {
// Takes the length from the lead byte, then rebuilds the code point to refuse overlong forms,
// surrogates and values above 0x10FFFF. C0 80 has length 2 but yields 0, below 0x80, so it is
// refused.
bool valid_utf8(ByteView s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint8_t c = s[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}
TypeName internal(std::string n) { return {TypeName::Classification::kInternal, std::move(n)}; }
}  // namespace

std::vector<std::uint8_t> type_name_to_bytes(const TypeName& name) {
  std::vector<std::uint8_t> out;
  // The stored tag is the enum value plus one, so 0 is never valid; reordering the enum would
  // change the meaning of stored names.
  out.push_back(static_cast<std::uint8_t>(name.classification) + 1);
  out.insert(out.end(), name.name.begin(), name.name.end());
  return out;
}

std::expected<TypeName, StorageError> type_name_from_bytes(ByteView bytes) {
  if (bytes.empty()) return std::unexpected(StorageError::corrupted("empty type name"));
  if (bytes[0] != 1 && bytes[0] != 2) {
    return std::unexpected(StorageError::corrupted("invalid type name classification"));
  }
  auto rest = bytes.subspan(1);
  if (!valid_utf8(rest)) return std::unexpected(StorageError::corrupted("type name is not valid UTF-8"));
  return TypeName{bytes[0] == 1 ? TypeName::Classification::kInternal : TypeName::Classification::kUserDefined,
                  std::string(rest.begin(), rest.end())};
}

KeyType key_string() { return {internal("String"), std::nullopt, bytes_compare}; }
KeyType key_str() { return {internal("&str"), std::nullopt, bytes_compare}; }
KeyType key_u32() { return {internal("u32"), 4, u32_compare}; }
KeyType key_u64() { return {internal("u64"), 8, u64_compare}; }
ValueType value_u32() { return {internal("u32"), 4}; }
ValueType value_u64() { return {internal("u64"), 8}; }
ValueType value_string() { return {internal("String"), std::nullopt}; }
ValueType value_bytes() { return {internal("&[u8]"), std::nullopt}; }
ValueType value_user_defined(std::string name) {
  return {{TypeName::Classification::kUserDefined, std::move(name)}, std::nullopt};
}

std::vector<std::uint8_t> u32_to_bytes(std::uint32_t v) {
  std::vector<std::uint8_t> b(4);
  put_u32(b.data(), v);
  return b;
}
std::vector<std::uint8_t> u64_to_bytes(std::uint64_t v) {
  std::vector<std::uint8_t> b(8);
  put_u64(b.data(), v);
  return b;
}
// Only an exact size is accepted, so get_u32 cannot read past the view.
std::optional<std::uint32_t> u32_from_bytes(ByteView b) {
  if (b.size() != 4) return std::nullopt;
  return get_u32(b.data());
}
std::optional<std::uint64_t> u64_from_bytes(ByteView b) {
  if (b.size() != 8) return std::nullopt;
  return get_u64(b.data());
}

}  // namespace vask
