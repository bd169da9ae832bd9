// The parsed JSON tree: null, booleans, classified numbers, texts, arrays
// and objects whose keys are unique and kept in ascending byte order.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <new>
#include <vector>

namespace qiro::json {

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// How a number literal was classified when it was read: an unsigned integer
// (0 to 2^64-1), a negative integer (-1 to -2^63), or a 64-bit float (every
// literal with a fraction or exponent, integers outside both ranges, and -0).
enum class NumberKind : uint8_t { kUnsigned, kNegative, kFloat };

struct Number {
  NumberKind kind = NumberKind::kUnsigned;
  union {
    uint64_t u;
    int64_t i;
    double f;
  };

  Number() : u(0) {}
  static Number from_u64(uint64_t v) {
    Number n;
    n.kind = NumberKind::kUnsigned;
    n.u = v;
    return n;
  }
  // Non-negative values are classified unsigned, as a reader would.
  static Number from_i64(int64_t v) {
    if (v >= 0) return from_u64(static_cast<uint64_t>(v));
    Number n;
    n.kind = NumberKind::kNegative;
    n.i = v;
    return n;
  }
  static Number from_f64(double v) {
    Number n;
    n.kind = NumberKind::kFloat;
    n.f = v;
    return n;
  }
  // The value as the nearest 64-bit float, whatever the kind.
  double to_f64() const {
    switch (kind) {
      case NumberKind::kUnsigned: return static_cast<double>(u);
      case NumberKind::kNegative: return static_cast<double>(i);
      case NumberKind::kFloat: return f;
    }
    return 0;
  }
  friend bool operator==(const Number& a, const Number& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
      case NumberKind::kUnsigned: return a.u == b.u;
      case NumberKind::kNegative: return a.i == b.i;
      case NumberKind::kFloat: return a.f == b.f || (a.f != a.f && b.f != b.f);
    }
    return false;
  }
};

class Value;
class Object;
using Array = std::vector<Value>;

// A JSON value in 16 bytes. Plain value semantics: copies are deep, moves
// are cheap (a moved-from value is null). Texts of up to 14 bytes are held
// in the value itself, longer ones in one heap block, so a tree of short
// texts costs one allocation per array or object, not per text.
class Value {
 public:
  Value() { set_kind(Kind::kNull); }
  Value(std::nullptr_t) { set_kind(Kind::kNull); }
  Value(bool b) {
    set_kind(Kind::kBool);
    new (bytes_ + kPayload) bool(b);
  }
  Value(Number n);
  Value(std::string_view s) { set_string(s); }
  Value(const std::string& s) { set_string(s); }
  Value(const char* s) { set_string(s); }
  Value(Array a);
  Value(Object o);
  Value(const Value& other);
  Value(Value&& other) noexcept { take(other); }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      if (owns_heap()) destroy();
      take(other);
    }
    return *this;
  }
  ~Value() {
    if (owns_heap()) destroy();
  }

  static Value from_u64(uint64_t v) { return Value(Number::from_u64(v)); }
  static Value from_i64(int64_t v) { return Value(Number::from_i64(v)); }
  static Value from_f64(double v) { return Value(Number::from_f64(v)); }

  Kind kind() const { return static_cast<Kind>(bytes_[0]); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Each accessor gives nullptr (or nullopt) when the value is of another
  // kind. A text view stays valid while the value lives unchanged.
  const bool* as_bool() const {
    return is_bool() ? std::launder(reinterpret_cast<const bool*>(bytes_ + kPayload)) : nullptr;
  }
  std::optional<Number> as_number() const;
  std::optional<std::string_view> as_string() const {
    if (!is_string()) return std::nullopt;
    return string_view_unchecked();
  }
  const Array* as_array() const { return is_array() ? static_cast<const Array*>(pointer()) : nullptr; }
  Array* as_array() { return is_array() ? static_cast<Array*>(pointer()) : nullptr; }
  const Object* as_object() const { return is_object() ? static_cast<const Object*>(pointer()) : nullptr; }
  Object* as_object() { return is_object() ? static_cast<Object*>(pointer()) : nullptr; }

  // Integer views: only integers that fit (a float is never converted).
  std::optional<uint64_t> as_u64() const;
  std::optional<int64_t> as_i64() const;
  // Any number as the nearest 64-bit float.
  std::optional<double> as_f64() const;

  // Member of an object; nullptr when this is not an object or lacks the key.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  // Layout: byte 0 the kind; byte 1 the number kind, or the length of an
  // inline text (kHeapText for a text on the heap); bytes 2-15 an inline
  // text; bytes 8-15 the payload of the other kinds.
  static constexpr size_t kPayload = 8;
  static constexpr size_t kInlineText = 14;
  static constexpr uint8_t kHeapText = 0xFF;

  void set_kind(Kind k) { bytes_[0] = static_cast<unsigned char>(k); }
  void set_string(std::string_view s);
  void set_pointer(const void* p) { std::memcpy(bytes_ + kPayload, &p, sizeof p); }
  void* pointer() const {
    void* p;
    std::memcpy(&p, bytes_ + kPayload, sizeof p);
    return p;
  }
  std::string_view string_view_unchecked() const {
    if (bytes_[1] != kHeapText) return {reinterpret_cast<const char*>(bytes_ + 2), bytes_[1]};
    const char* block = static_cast<const char*>(pointer());
    size_t n;
    std::memcpy(&n, block, sizeof n);
    return {block + sizeof n, n};
  }
  // Whether a heap block or container hangs off this value.
  bool owns_heap() const {
    return kind() == Kind::kArray || kind() == Kind::kObject || (kind() == Kind::kString && bytes_[1] == kHeapText);
  }
  void destroy() noexcept;
  // Takes over `other`'s payload (inline bytes or an owning pointer, so a
  // move is a copy of bytes) and leaves it null.
  void take(Value& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.set_kind(Kind::kNull);
  }

  alignas(8) unsigned char bytes_[16];
};

static_assert(sizeof(Value) == 16);

// An object: each key once, members enumerated in ascending byte order of
// the key. Lookups are binary searches; inserting keeps the order.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  Object() = default;
  // Takes members in any order; when a key repeats, the later member wins.
  static Object from_members(std::vector<Member> members);
  // The same over a range whose members are moved from.
  static Object from_range(Member* first, Member* last);

  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }

  // nullptr when the key is not present.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Sets the member, replacing an earlier value under the same key.
  Value& insert_or_assign(std::string key, Value value);
  bool erase(std::string_view key);

  friend bool operator==(const Object& a, const Object& b);

 private:
  friend class TextReader;
  // Puts members appended in document order into key order; of equal keys
  // the last stays.
  void sort_members();
  std::vector<Member> members_;
};

}  // namespace qiro::json
