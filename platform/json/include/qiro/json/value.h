// The parsed JSON tree: null, booleans, classified numbers, texts, arrays
// and objects whose keys are unique and kept in ascending byte order.
#pragma once

#include <cstdint>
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

// A JSON value. Plain value semantics: copies are deep, moves are cheap
// (a moved-from value is null).
class Value {
 public:
  Value() : kind_(Kind::kNull), n_() {}
  Value(std::nullptr_t) : kind_(Kind::kNull), n_() {}
  Value(bool b) : kind_(Kind::kBool), n_() { b_ = b; }
  Value(Number n) : kind_(Kind::kNumber), n_(n) {}
  Value(std::string s) : kind_(Kind::kString), n_() { s_ = new std::string(std::move(s)); }
  Value(std::string_view s) : kind_(Kind::kString), n_() { s_ = new std::string(s); }
  Value(const char* s) : kind_(Kind::kString), n_() { s_ = new std::string(s); }
  Value(Array a);
  Value(Object o);
  Value(const Value& other);
  Value(Value&& other) noexcept : kind_(Kind::kNull), n_() { take(other); }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { destroy(); }

  static Value from_u64(uint64_t v) { return Value(Number::from_u64(v)); }
  static Value from_i64(int64_t v) { return Value(Number::from_i64(v)); }
  static Value from_f64(double v) { return Value(Number::from_f64(v)); }

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  // Each accessor gives nullptr (or nullopt) when the value is of another kind.
  const bool* as_bool() const { return kind_ == Kind::kBool ? &b_ : nullptr; }
  const Number* as_number() const { return kind_ == Kind::kNumber ? &n_ : nullptr; }
  const std::string* as_string() const { return kind_ == Kind::kString ? s_ : nullptr; }
  std::string* as_string() { return kind_ == Kind::kString ? s_ : nullptr; }
  const Array* as_array() const { return kind_ == Kind::kArray ? a_ : nullptr; }
  Array* as_array() { return kind_ == Kind::kArray ? a_ : nullptr; }
  const Object* as_object() const { return kind_ == Kind::kObject ? o_ : nullptr; }
  Object* as_object() { return kind_ == Kind::kObject ? o_ : nullptr; }

  // Integer views: only integers that fit (a float is never converted).
  std::optional<uint64_t> as_u64() const;
  std::optional<int64_t> as_i64() const;
  // Any number as the nearest 64-bit float.
  std::optional<double> as_f64() const;

  // Member of an object; nullptr when this is not an object or lacks the key.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  void destroy() noexcept;
  // Takes over `other`'s payload (every payload is a plain value or an
  // owning pointer, so a move is a copy of bits) and leaves it null.
  void take(Value& other) noexcept {
    kind_ = other.kind_;
    n_ = other.n_;
    other.kind_ = Kind::kNull;
  }

  Kind kind_;
  union {
    bool b_;
    Number n_;        // the widest member: copying it copies every payload
    std::string* s_;  // owned
    Array* a_;        // owned
    Object* o_;       // owned
  };
};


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
  std::vector<Member> members_;
};

}  // namespace qiro::json
