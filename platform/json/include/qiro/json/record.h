// Records described by a table of fields, read and written by one set of
// rules.
//
// A record type R declares its fields once, in declaration order, as a
// `RecordDesc<R>` (key, value kind, presence rule, how an absent value is
// written), and specializes `RecordInfo<R>` to hand the table out. From that
// table it gets:
//   - a reader of JSON text (one pass; errors carry line and column),
//   - a reader of a parsed `Value` (errors without position),
//   - a compact writer (keys in declaration order),
//   - a debug text ("Name { key: value, ... }").
// The rules: keys match exactly (length, then bytes; a field may also be
// read under one alias); keys that match no field are skipped with their
// value; a field met twice in text fails with "duplicate field `k`" (k its
// own key, also when the alias repeated it); an optional field takes a
// missing key or null as absent; a defaulted field takes its default when
// missing; a required field fails with "missing field `k`" (first missing
// in declaration order); an array of the fields in order is accepted as
// well as an object. The first failure ends a read; no partial record is
// returned.
//
// Enumerations specialize `EnumInfo<E>` with their spellings, index 0
// first; they are written as their spelling and read from the spelling as a
// string or from a one-key object {"Spelling": null}.
//
// Everything here is a pure function of its input and thread-safe.
#pragma once

#include <array>
#include <bitset>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qiro/base/try.h"
#include "qiro/json/datetime.h"
#include "qiro/json/reader.h"
#include "qiro/json/value.h"
#include "qiro/json/writer.h"
#include "qiro/os/debug_text.h"

namespace qiro::json {

// ---------------------------------------------------------------------------
// Message texts.

// "invalid type: {found}, expected {expected}"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(std::string_view found, std::string_view expected);
// "invalid length {n}, expected {expected}"
std::string invalid_length(size_t n, std::string_view expected);
// "`A`" / "`A` or `B`" / "one of `A`, `B`, `C`"
std::string expected_names(std::span<const std::string_view> names);
// "unknown variant `{text}`, expected {expected_names(names)}"
std::string unknown_variant(std::string_view text, std::span<const std::string_view> names);
// "struct Name with N elements" ("element" for one field).
std::string struct_with_elements(std::string_view name, size_t count);

// A scalar as found in the input: for text input the token just read; for a
// container only its kind (its opening byte was consumed).
struct Token {
  Kind kind = Kind::kNull;
  bool b = false;
  Number n;
  std::string_view s;
};

// The found part of a message: "null", "boolean `true`", "integer `5`",
// "floating point `1.0`", "string \"x\"", "sequence", "map".
std::string describe(const Token& t);
std::string describe(const Value& v);
Token token_of(const Value& v);
// Reads the next scalar, or the opening byte of a container.
Result<Token> read_token(TextReader& r, std::string& scratch);

// ---------------------------------------------------------------------------
// Value kinds. A scalar kind has `Type`, `expected()`, `from_token`, `write`
// and `debug`; a compound kind (list, record, enum) has `read_value` and
// `read_text` in place of `from_token`.

template <typename T>
using Conv = std::expected<T, std::string>;

struct TextKind {
  using Type = std::string;
  static std::string_view expected() { return "a string"; }
  static Conv<Type> from_token(const Token& t) {
    if (t.kind == Kind::kString) return std::string(t.s);
    return std::unexpected(invalid_type(describe(t), expected()));
  }
  static void write(Writer& w, const Type& v) { w.string(v); }
  static void debug(std::string& out, const Type& v) { os::append_debug_quoted(out, v); }
};

struct BoolKind {
  using Type = bool;
  static std::string_view expected() { return "a boolean"; }
  static Conv<Type> from_token(const Token& t) {
    if (t.kind == Kind::kBool) return t.b;
    return std::unexpected(invalid_type(describe(t), expected()));
  }
  static void write(Writer& w, Type v) { w.boolean(v); }
  static void debug(std::string& out, Type v) { out += v ? "true" : "false"; }
};

inline constexpr std::string_view kU8Name = "u8";
inline constexpr std::string_view kU32Name = "u32";
inline constexpr std::string_view kU64Name = "u64";
inline constexpr std::string_view kUsizeName = "usize";
inline constexpr std::string_view kI32Name = "i32";
inline constexpr std::string_view kI64Name = "i64";

// Integers only, within the range of T; floats are refused even when whole.
template <typename T, const std::string_view& kName>
struct IntKind {
  using Type = T;
  static std::string_view expected() { return kName; }
  static Conv<Type> from_token(const Token& t) {
    if (t.kind == Kind::kNumber) {
      switch (t.n.kind) {
        case NumberKind::kUnsigned:
          if (t.n.u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(t.n.u);
          return std::unexpected(invalid_value(describe(t), kName));
        case NumberKind::kNegative:
          if constexpr (std::is_signed_v<T>) {
            if (t.n.i >= static_cast<int64_t>(std::numeric_limits<T>::min())) return static_cast<T>(t.n.i);
          }
          return std::unexpected(invalid_value(describe(t), kName));
        case NumberKind::kFloat: break;
      }
    }
    return std::unexpected(invalid_type(describe(t), kName));
  }
  static void write(Writer& w, Type v) {
    if constexpr (std::is_signed_v<T>) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  }
  static void debug(std::string& out, Type v) {
    if constexpr (std::is_signed_v<T>) {
      append_i64(out, v);
    } else {
      append_u64(out, v);
    }
  }
};

using U8Kind = IntKind<uint8_t, kU8Name>;
using U32Kind = IntKind<uint32_t, kU32Name>;
using U64Kind = IntKind<uint64_t, kU64Name>;
using UsizeKind = IntKind<uint64_t, kUsizeName>;
using I32Kind = IntKind<int32_t, kI32Name>;
using I64Kind = IntKind<int64_t, kI64Name>;

// Rust-style debug text of a float: the shortest round-trip text, "NaN",
// "inf", "-inf".
void append_debug_float(std::string& out, double v, bool is_f32);

// Any number, as the nearest 64-bit float. Non-finite values write null.
struct F64Kind {
  using Type = double;
  static std::string_view expected() { return "f64"; }
  static Conv<Type> from_token(const Token& t) {
    if (t.kind == Kind::kNumber) return t.n.to_f64();
    return std::unexpected(invalid_type(describe(t), expected()));
  }
  static void write(Writer& w, Type v) { w.f64(v); }
  static void debug(std::string& out, Type v) { append_debug_float(out, v, false); }
};

// Nearest 32-bit float of `v`, sign kept; beyond the range an infinity.
float narrow_to_f32(double v);

// Any number, as the nearest 32-bit float (integers directly, floats by
// narrowing the 64-bit value). Written as the shortest text of the 32-bit
// value; non-finite values write null.
struct F32Kind {
  using Type = float;
  static std::string_view expected() { return "f32"; }
  static Conv<Type> from_token(const Token& t) {
    if (t.kind == Kind::kNumber) {
      switch (t.n.kind) {
        case NumberKind::kUnsigned: return static_cast<float>(t.n.u);
        case NumberKind::kNegative: return static_cast<float>(t.n.i);
        case NumberKind::kFloat: return narrow_to_f32(t.n.f);
      }
    }
    return std::unexpected(invalid_type(describe(t), expected()));
  }
  static void write(Writer& w, Type v) { w.f32(v); }
  static void debug(std::string& out, Type v) { append_debug_float(out, v, true); }
};

// An RFC 3339 text; written in UTC with "Z". A text that does not parse
// fails with the date parser's reason alone.
struct DateTimeKind {
  using Type = DateTime;
  static std::string_view expected() { return "an RFC 3339 formatted date and time string"; }
  static Conv<Type> from_token(const Token& t) {
    if (t.kind != Kind::kString) return std::unexpected(invalid_type(describe(t), expected()));
    return parse_rfc3339(t.s);
  }
  static void write(Writer& w, const Type& v) {
    std::string s;
    append_rfc3339(s, v);
    w.string(s);
  }
  static void debug(std::string& out, const Type& v) { append_rfc3339(out, v); }
};

template <typename K>
concept ScalarKind = requires(const Token& t) { K::from_token(t); };

// Reads one value of kind K from a parsed value / from text.
template <typename K>
Result<typename K::Type> read_value_as(const Value& v) {
  if constexpr (ScalarKind<K>) {
    auto c = K::from_token(token_of(v));
    if (!c) return std::unexpected(JsonReadError{std::move(c.error()), 0, 0});
    return std::move(*c);
  } else {
    return K::read_value(v);
  }
}

template <typename K>
Result<typename K::Type> read_text_as(TextReader& r, std::string& scratch) {
  if constexpr (ScalarKind<K>) {
    QIRO_TRY(t, read_token(r, scratch));
    auto c = K::from_token(t);
    if (!c) return std::unexpected(r.error(std::move(c.error())));
    return std::move(*c);
  } else {
    return K::read_text(r, scratch);
  }
}

// Reads a JSON array (or, with `is_map`, an object) from text, calling
// `element()` for each element (for an object, at each member's key). Any
// other value fails with the invalid-type message naming `expected`.
template <typename Element>
Result<void> read_text_elements(TextReader& r, std::string& scratch, bool is_map, std::string_view expected,
                                Element element) {
  if (r.peek() != (is_map ? '{' : '[')) {
    QIRO_TRY(t, read_token(r, scratch));
    return std::unexpected(r.error(invalid_type(describe(t), expected)));
  }
  r.bump();
  if (auto e = r.enter(); !e) return e;
  if (r.peek() == (is_map ? '}' : ']')) {
    r.bump();
  } else {
    for (;;) {
      if (auto x = element(); !x) return x;
      QIRO_TRY(more, is_map ? r.next_in_object() : r.next_in_array());
      if (!more) break;
    }
  }
  r.leave();
  return {};
}

// A JSON array of K, in order; "a sequence".
template <typename K>
struct ListKind {
  using Type = std::vector<typename K::Type>;
  static std::string_view expected() { return "a sequence"; }
  static Result<Type> read_value(const Value& v) {
    const Array* a = v.as_array();
    if (a == nullptr) return std::unexpected(JsonReadError{invalid_type(describe(v), expected()), 0, 0});
    Type out;
    out.reserve(a->size());
    for (const Value& e : *a) {
      QIRO_TRY(x, read_value_as<K>(e));
      out.push_back(std::move(x));
    }
    return out;
  }
  static Result<Type> read_text(TextReader& r, std::string& scratch) {
    Type out;
    auto done = read_text_elements(r, scratch, false, expected(), [&]() -> Result<void> {
      QIRO_TRY(x, read_text_as<K>(r, scratch));
      out.push_back(std::move(x));
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return out;
  }
  static void write(Writer& w, const Type& v) {
    w.begin_array();
    for (const auto& e : v) K::write(w, e);
    w.end_array();
  }
  static void debug(std::string& out, const Type& v) {
    out.push_back('[');
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      K::debug(out, v[i]);
    }
    out.push_back(']');
  }
};

// A value that may be null as a value of its own: null reads as an empty
// inner value (a field of this kind keeps absent, null and a value apart).
template <typename K>
struct NullableKind {
  using Type = std::optional<typename K::Type>;
  static std::string_view expected() { return K::expected(); }
  static Result<Type> read_value(const Value& v) {
    if (v.is_null()) return Type();
    QIRO_TRY(x, read_value_as<K>(v));
    return Type(std::move(x));
  }
  static Result<Type> read_text(TextReader& r, std::string& scratch) {
    if (r.peek() == 'n') {
      if (auto n = r.read_literal("null"); !n) return std::unexpected(n.error());
      return Type();
    }
    QIRO_TRY(x, read_text_as<K>(r, scratch));
    return Type(std::move(x));
  }
  static void write(Writer& w, const Type& v) {
    if (v) {
      K::write(w, *v);
    } else {
      w.null();
    }
  }
  static void debug(std::string& out, const Type& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    K::debug(out, *v);
    out += ")";
  }
};

// A JSON object used as a map from texts to values of kind K, kept in
// ascending key order; from text a repeated key replaces the earlier entry.
template <typename K>
struct MapKind {
  using Type = std::map<std::string, typename K::Type>;
  static std::string_view expected() { return "a map"; }
  static Result<Type> read_value(const Value& v) {
    const Object* o = v.as_object();
    if (o == nullptr) return std::unexpected(JsonReadError{invalid_type(describe(v), expected()), 0, 0});
    Type out;
    for (const auto& [key, e] : *o) {
      QIRO_TRY(x, read_value_as<K>(e));
      out.insert_or_assign(key, std::move(x));
    }
    return out;
  }
  static Result<Type> read_text(TextReader& r, std::string& scratch) {
    Type out;
    auto done = read_text_elements(r, scratch, true, expected(), [&]() -> Result<void> {
      QIRO_TRY(key, r.read_key(scratch));
      std::string k(key);
      if (auto colon = r.read_colon(); !colon) return colon;
      QIRO_TRY(x, read_text_as<K>(r, scratch));
      out.insert_or_assign(std::move(k), std::move(x));
      return {};
    });
    if (!done) return std::unexpected(done.error());
    return out;
  }
  static void write(Writer& w, const Type& v) {
    w.begin_object();
    for (const auto& [key, e] : v) {
      w.key(key);
      K::write(w, e);
    }
    w.end_object();
  }
  static void debug(std::string& out, const Type& v) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, e] : v) {
      if (!first) out += ", ";
      first = false;
      os::append_debug_quoted(out, key);
      out += ": ";
      K::debug(out, e);
    }
    out.push_back('}');
  }
};

// ---------------------------------------------------------------------------
// Enumerations.

// Specialize with:
//   static constexpr std::array<std::string_view, N> kSpellings;  // index order
//   static constexpr std::array<std::string_view, N> kDebugNames; // optional
template <typename E>
struct EnumInfo;

template <typename E>
concept HasDebugNames = requires { EnumInfo<E>::kDebugNames; };

template <typename E>
std::string_view enum_spelling(E e) {
  return EnumInfo<E>::kSpellings[static_cast<size_t>(e)];
}

template <typename E>
std::string_view enum_debug_name(E e) {
  if constexpr (HasDebugNames<E>) {
    return EnumInfo<E>::kDebugNames[static_cast<size_t>(e)];
  } else {
    return enum_spelling(e);
  }
}

// Exact lookup of a spelling: the member, or the unknown-variant message.
template <typename E>
Conv<E> enum_from_spelling(std::string_view text) {
  const auto& names = EnumInfo<E>::kSpellings;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i].size() == text.size() && names[i] == text) return static_cast<E>(i);
  }
  return std::unexpected(unknown_variant(text, names));
}

template <typename E>
struct EnumKind {
  using Type = E;
  static std::string_view expected() { return "string or map"; }

  static Result<Type> read_value(const Value& v) {
    auto fail = [](std::string m) { return std::unexpected(JsonReadError{std::move(m), 0, 0}); };
    if (auto s = v.as_string()) {
      auto e = enum_from_spelling<E>(*s);
      if (!e) return fail(std::move(e.error()));
      return *e;
    }
    if (const Object* o = v.as_object()) {
      if (o->size() != 1) return fail(invalid_value("map", "map with a single key"));
      const auto& [key, inner] = *o->begin();
      auto e = enum_from_spelling<E>(key);
      if (!e) return fail(std::move(e.error()));
      if (!inner.is_null()) return fail(invalid_type(describe(inner), "unit"));
      return *e;
    }
    return fail(invalid_type(describe(v), expected()));
  }

  static Result<Type> read_text(TextReader& r, std::string& scratch) {
    int c = r.peek();
    if (c == '"') {
      QIRO_TRY(s, r.read_string(scratch));
      auto e = enum_from_spelling<E>(s);
      if (!e) return std::unexpected(r.error(std::move(e.error())));
      return *e;
    }
    if (c != '{') return std::unexpected(r.value_expected());
    r.bump();
    if (auto d = r.enter(); !d) return std::unexpected(d.error());
    c = r.peek();
    if (c == '}') return std::unexpected(r.value_expected());
    QIRO_TRY(key, r.read_key(scratch));
    auto e = enum_from_spelling<E>(key);
    if (!e) return std::unexpected(r.error(std::move(e.error())));
    if (auto colon = r.read_colon(); !colon) return std::unexpected(colon.error());
    QIRO_TRY(t, read_token(r, scratch));
    if (t.kind != Kind::kNull) return std::unexpected(r.error(invalid_type(describe(t), "unit")));
    c = r.peek();
    if (c != '}') {
      if (c < 0) return std::unexpected(r.error("EOF while parsing an object"));
      return std::unexpected(r.error_on_byte(r.offset(), "expected value"));
    }
    r.bump();
    r.leave();
    return *e;
  }

  static void write(Writer& w, Type v) { w.string(enum_spelling(v)); }
  static void debug(std::string& out, Type v) { out += enum_debug_name(v); }
};

// ---------------------------------------------------------------------------
// Records.

enum class Presence : uint8_t {
  kOptional,   // missing or null: absent (std::optional member)
  kDefaulted,  // missing: the type's default; null refused
  kRequired,   // missing: "missing field `k`"; null refused
};

enum class WhenAbsent : uint8_t {
  kNull,  // the writer writes the key with null
  kOmit,  // the writer leaves the key out
};

template <typename R>
struct FieldDesc {
  std::string_view key;
  Presence presence;
  WhenAbsent when_absent;
  bool secret;  // masked in the debug text
  Result<void> (*read_value)(R&, const Value&);
  Result<void> (*read_text)(R&, TextReader&, std::string& scratch);
  void (*set_default)(R&);
  bool (*absent)(const R&);
  void (*write)(Writer&, const R&);  // the value of a present field
  void (*debug)(std::string&, const R&);
  // A second key the field is read under (never written); empty for none.
  std::string_view alias = {};
  // Keeps null apart from absent (a NullableKind inside std::optional); an
  // array form that ends before such a field leaves it absent.
  bool three_state = false;
};

template <typename R>
struct RecordDesc {
  std::string_view name;
  std::span<const FieldDesc<R>> fields;
};

// Specialize with `static const RecordDesc<R>& desc();`, for example with
// QIRO_JSON_RECORD_INFO in the record's header and QIRO_JSON_RECORD_DESC in
// its source (both at namespace qiro::json).
template <typename R>
struct RecordInfo;

#define QIRO_JSON_RECORD_INFO(R)          \
  template <>                             \
  struct RecordInfo<R> {                  \
    static const RecordDesc<R>& desc();   \
  };
#define QIRO_JSON_RECORD_DESC(R, name, fields)   \
  const RecordDesc<R>& RecordInfo<R>::desc() {   \
    static const RecordDesc<R> d{name, fields};  \
    return d;                                    \
  }

template <typename M>
struct MemberTraits;
template <typename R, typename T>
struct MemberTraits<T R::*> {
  using Record = R;
  using Type = T;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <auto Member, typename K>
struct FieldOps {
  using R = typename MemberTraits<decltype(Member)>::Record;
  using T = typename MemberTraits<decltype(Member)>::Type;
  static constexpr bool kOptional = IsOptional<T>::value;
  // A nullable field (std::optional of a NullableKind's optional) hands
  // null to its kind instead of taking it as absent.
  static constexpr bool kTakesNullAsAbsent = kOptional && !IsOptional<typename K::Type>::value;
  static_assert(kOptional ? std::is_same_v<T, std::optional<typename K::Type>>
                          : std::is_same_v<T, typename K::Type>,
                "member type does not match the field's kind");

  static Result<void> read_value(R& rec, const Value& v) {
    if constexpr (kTakesNullAsAbsent) {
      if (v.is_null()) {
        (rec.*Member).reset();
        return {};
      }
    }
    QIRO_TRY(x, read_value_as<K>(v));
    rec.*Member = std::move(x);
    return {};
  }
  static Result<void> read_text(R& rec, TextReader& r, std::string& scratch) {
    if constexpr (kTakesNullAsAbsent) {
      if (r.peek() == 'n') {
        if (auto n = r.read_literal("null"); !n) return n;
        (rec.*Member).reset();
        return {};
      }
    }
    QIRO_TRY(x, read_text_as<K>(r, scratch));
    rec.*Member = std::move(x);
    return {};
  }
  static void set_default(R& rec) { rec.*Member = T{}; }
  static bool absent(const R& rec) {
    if constexpr (kOptional) {
      return !(rec.*Member).has_value();
    } else {
      return false;
    }
  }
  static void write(Writer& w, const R& rec) {
    if constexpr (kOptional) {
      K::write(w, *(rec.*Member));
    } else {
      K::write(w, rec.*Member);
    }
  }
  static void debug(std::string& out, const R& rec) {
    if constexpr (kOptional) {
      if (!(rec.*Member).has_value()) {
        out += "None";
        return;
      }
      out += "Some(";
      K::debug(out, *(rec.*Member));
      out += ")";
    } else {
      K::debug(out, rec.*Member);
    }
  }
};

// One row of a record's table. The member's type must be K::Type, or
// std::optional of it for an optional field.
template <auto Member, typename K>
constexpr FieldDesc<typename MemberTraits<decltype(Member)>::Record> field(
    std::string_view key, Presence presence = Presence::kOptional,
    WhenAbsent when_absent = WhenAbsent::kNull, bool secret = false) {
  using Ops = FieldOps<Member, K>;
  return {key,           presence,         when_absent,  secret,     &Ops::read_value,
          &Ops::read_text, &Ops::set_default, &Ops::absent, &Ops::write, &Ops::debug, {},
          Ops::kOptional && !Ops::kTakesNullAsAbsent};
}

// The same row, also read under `alias` (for a service that spells the key
// its own way); the field is still written under its key.
template <typename R>
constexpr FieldDesc<R> aliased(FieldDesc<R> f, std::string_view alias) {
  f.alias = alias;
  return f;
}

// The position of the field whose key or alias is exactly `key`, or
// fields.size().
template <typename R>
size_t field_index(const RecordDesc<R>& d, std::string_view key) {
  for (size_t i = 0; i < d.fields.size(); ++i) {
    const auto& f = d.fields[i];
    if (f.key.size() == key.size() && f.key == key) return i;
    if (f.alias.size() == key.size() && !f.alias.empty() && f.alias == key) return i;
  }
  return d.fields.size();
}

inline constexpr size_t kMaxRecordFields = 64;

template <typename R>
Result<void> complete_record(R& rec, const RecordDesc<R>& d, const std::bitset<kMaxRecordFields>& seen,
                             const TextReader* r) {
  for (size_t i = 0; i < d.fields.size(); ++i) {
    if (seen[i]) continue;
    const auto& f = d.fields[i];
    if (f.presence == Presence::kDefaulted) {
      f.set_default(rec);
    } else if (f.presence == Presence::kRequired) {
      std::string m = "missing field `" + std::string(f.key) + "`";
      if (r != nullptr) return std::unexpected(r->error(std::move(m)));
      return std::unexpected(JsonReadError{std::move(m), 0, 0});
    }
  }
  return {};
}

// Reads a record from a parsed value: an object by key (in the object's
// byte order of keys), an array by position.
template <typename R>
Result<R> record_from_value(const Value& v) {
  const RecordDesc<R>& d = RecordInfo<R>::desc();
  R rec{};
  std::bitset<kMaxRecordFields> seen;
  if (const Object* o = v.as_object()) {
    for (const auto& [key, val] : *o) {
      size_t i = field_index(d, key);
      if (i == d.fields.size()) continue;
      if (auto x = d.fields[i].read_value(rec, val); !x) return std::unexpected(x.error());
      seen.set(i);
    }
    if (auto c = complete_record(rec, d, seen, nullptr); !c) return std::unexpected(c.error());
    return rec;
  }
  if (const Array* a = v.as_array()) {
    for (size_t i = 0; i < d.fields.size(); ++i) {
      if (i >= a->size()) {
        if (d.fields[i].presence == Presence::kDefaulted) {
          d.fields[i].set_default(rec);
          continue;
        }
        if (d.fields[i].three_state) continue;
        return std::unexpected(
            JsonReadError{invalid_length(i, struct_with_elements(d.name, d.fields.size())), 0, 0});
      }
      if (auto x = d.fields[i].read_value(rec, (*a)[i]); !x) return std::unexpected(x.error());
    }
    if (a->size() > d.fields.size()) {
      return std::unexpected(JsonReadError{invalid_length(a->size(), "fewer elements in array"), 0, 0});
    }
    return rec;
  }
  return std::unexpected(JsonReadError{invalid_type(describe(v), "struct " + std::string(d.name)), 0, 0});
}

// Reads a record from text at the reader's position (nested use).
template <typename R>
Result<R> read_record(TextReader& r, std::string& scratch) {
  const RecordDesc<R>& d = RecordInfo<R>::desc();
  R rec{};
  std::bitset<kMaxRecordFields> seen;
  int c = r.peek();
  if (c == '{') {
    r.bump();
    if (auto e = r.enter(); !e) return std::unexpected(e.error());
    if (r.peek() == '}') {
      r.bump();
    } else {
      for (;;) {
        QIRO_TRY(key, r.read_key(scratch));
        size_t i = field_index(d, key);
        if (i < d.fields.size() && seen[i]) {
          // Named by the field's own key, whichever of its keys repeated it.
          return std::unexpected(r.error("duplicate field `" + std::string(d.fields[i].key) + "`"));
        }
        if (auto colon = r.read_colon(); !colon) return std::unexpected(colon.error());
        if (i == d.fields.size()) {
          if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
        } else {
          if (auto x = d.fields[i].read_text(rec, r, scratch); !x) return std::unexpected(x.error());
          seen.set(i);
        }
        QIRO_TRY(more, r.next_in_object());
        if (!more) break;
      }
    }
    r.leave();
    if (auto done = complete_record(rec, d, seen, &r); !done) return std::unexpected(done.error());
    return rec;
  }
  if (c == '[') {
    r.bump();
    if (auto e = r.enter(); !e) return std::unexpected(e.error());
    bool ended = false;
    if (r.peek() == ']') {
      r.bump();
      ended = true;
    }
    const size_t n = d.fields.size();
    for (size_t i = 0; i < n; ++i) {
      if (ended) {
        if (d.fields[i].presence == Presence::kDefaulted) {
          d.fields[i].set_default(rec);
          continue;
        }
        if (d.fields[i].three_state) continue;
        return std::unexpected(r.error(invalid_length(i, struct_with_elements(d.name, n))));
      }
      if (auto x = d.fields[i].read_text(rec, r, scratch); !x) return std::unexpected(x.error());
      if (i + 1 < n) {
        QIRO_TRY(more, r.next_in_array());
        ended = !more;
      }
    }
    if (!ended) {
      // After the last field only the closing bracket may follow.
      c = r.peek();
      if (c == ']') {
        r.bump();
      } else if (c < 0) {
        return std::unexpected(r.error("EOF while parsing a list"));
      } else if (c == ',') {
        r.bump();
        if (r.peek() == ']') return std::unexpected(r.error_on_byte(r.offset(), "trailing comma"));
        return std::unexpected(r.error_on_byte(r.offset(), "trailing characters"));
      } else {
        return std::unexpected(r.error_on_byte(r.offset(), "trailing characters"));
      }
    }
    r.leave();
    return rec;
  }
  if (c < 0) return std::unexpected(r.error("EOF while parsing a value"));
  QIRO_TRY(t, read_token(r, scratch));
  return std::unexpected(r.error(invalid_type(describe(t), "struct " + std::string(d.name))));
}

// Reads a whole JSON text holding one record; only blanks may follow it.
template <typename R>
Result<R> record_from_text(std::string_view text) {
  TextReader r(text);
  std::string scratch;
  auto rec = read_record<R>(r, scratch);
  if (!rec) return rec;
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return rec;
}

// Writes the record: "{", present keys in declaration order (absent ones as
// null or left out, per field), "}".
template <typename R>
void write_record(Writer& w, const R& rec) {
  const RecordDesc<R>& d = RecordInfo<R>::desc();
  w.begin_object();
  for (const auto& f : d.fields) {
    if (f.absent(rec)) {
      if (f.when_absent == WhenAbsent::kOmit) continue;
      w.key(f.key);
      w.null();
      continue;
    }
    w.key(f.key);
    f.write(w, rec);
  }
  w.end_object();
}

template <typename R>
std::string record_to_json(const R& rec) {
  std::string out;
  Writer w(out);
  write_record(w, rec);
  return out;
}

// "Name { key: value, ... }"; optional fields as Some(..) or None; secret
// fields as "***" unless empty.
template <typename R>
void append_record_debug(std::string& out, const R& rec) {
  const RecordDesc<R>& d = RecordInfo<R>::desc();
  out += d.name;
  out += " { ";
  bool first = true;
  for (const auto& f : d.fields) {
    if (!first) out += ", ";
    first = false;
    out += f.key;
    out += ": ";
    if (f.secret) {
      std::string shown;
      f.debug(shown, rec);
      out += (shown == "\"\"" || shown == "None" || shown == "Some(\"\")") ? shown : "\"***\"";
    } else {
      f.debug(out, rec);
    }
  }
  out += " }";
}

template <typename R>
std::string record_debug(const R& rec) {
  std::string out;
  append_record_debug(out, rec);
  return out;
}

// A nested record as a value kind ("struct Name").
template <typename R>
struct RecordKind {
  using Type = R;
  static Result<Type> read_value(const Value& v) { return record_from_value<R>(v); }
  static Result<Type> read_text(TextReader& r, std::string& scratch) { return read_record<R>(r, scratch); }
  static void write(Writer& w, const Type& v) { write_record(w, v); }
  static void debug(std::string& out, const Type& v) { append_record_debug(out, v); }
};

// The short names a file of record tables uses: `using namespace
// json::record_terms;` inside its own unnamed namespace.
namespace record_terms {
using json::field;
using Text = TextKind;
using Texts = ListKind<TextKind>;
inline constexpr auto kOpt = Presence::kOptional;
inline constexpr auto kReq = Presence::kRequired;
inline constexpr auto kOmit = WhenAbsent::kOmit;
inline constexpr auto kNull = WhenAbsent::kNull;
inline constexpr bool kSecret = true;
}  // namespace record_terms

}  // namespace qiro::json
