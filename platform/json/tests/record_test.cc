// The record framework on a small record that uses the kinds and presence
// rules the render record does not: booleans, 32-bit integers, keys left
// out when absent, secret fields, a defaulted tail in the array form, and
// an enumeration of two names.
#include "qiro/json/record.h"

#include <gtest/gtest.h>

namespace qiro::json {

// EnumInfo lists the spellings in the order of these values, so a new enumerator needs its
// spelling at the same index.
enum class Side : uint32_t { kLeft, kRight };
template <>
struct EnumInfo<Side> {
  static constexpr std::array kSpellings{std::string_view("LEFT"), std::string_view("RIGHT")};
};

// The tests fill this by position and the field table repeats the order, so moving a member
// affects both.
struct Probe {
  Side side = Side::kLeft;
  bool on = false;
  std::optional<int32_t> delta;
  uint32_t count = 0;
  std::optional<std::string> token;
  std::optional<float> ram;
  friend bool operator==(const Probe&, const Probe&) = default;
};

// Table order is the key order in written text and the element order in the array form. `delta`,
// `token` and `ram` leave their key out when absent. The last argument of `token` marks it as
// secret, which masks it in record_debug.
constexpr std::array<FieldDesc<Probe>, 6> kProbeFields{
    field<&Probe::side, EnumKind<Side>>("side", Presence::kRequired),
    field<&Probe::on, BoolKind>("on", Presence::kDefaulted),
    field<&Probe::delta, I32Kind>("delta", Presence::kOptional, WhenAbsent::kOmit),
    field<&Probe::count, U32Kind>("count", Presence::kDefaulted),
    field<&Probe::token, TextKind>("token", Presence::kOptional, WhenAbsent::kOmit, true),
    field<&Probe::ram, F32Kind>("ram", Presence::kOptional, WhenAbsent::kOmit),
};

template <>
struct RecordInfo<Probe> {
  // The description is built on the first call and lives until the program ends, so references to
  // it stay valid.
  static const RecordDesc<Probe>& desc() {
    static const RecordDesc<Probe> d{"Probe", kProbeFields};
    return d;
  }
};

// A record whose service spells one key its own way.
struct Spelled {
  std::string id;
  // The table below names no presence rule for this field: a text without it reads as empty, and
  // an empty one is written as null, not left out.
  std::optional<int32_t> last_seen;
  friend bool operator==(const Spelled&, const Spelled&) = default;
};

// `lastSeen` is only an extra key to read; writing uses `last_seen`.
constexpr std::array<FieldDesc<Spelled>, 2> kSpelledFields{
    field<&Spelled::id, TextKind>("id", Presence::kRequired),
    aliased(field<&Spelled::last_seen, I32Kind>("last_seen"), "lastSeen"),
};

template <>
struct RecordInfo<Spelled> {
  static const RecordDesc<Spelled>& desc() {
    static const RecordDesc<Spelled> d{"Spelled", kSpelledFields};
    return d;
  }
};

namespace {

TEST(Records, AliasReadsTheFieldAndRepeatsNameItsKey) {
  // A repeat is reported at the closing quote of the second key: in the fourth row `"lastSeen"`
  // fills bytes 25 to 34. The message names the field's own key even when both keys used the
  // alias. Case matters, so `LastSeen` is passed over as unknown and the field stays empty.
  struct Case {
    std::string text;
    std::string outcome;  // written back, or the error
  } cases[] = {
      {R"({"id":"a","lastSeen":3})", R"({"id":"a","last_seen":3})"},
      {R"({"lastSeen":null,"id":"a"})", R"({"id":"a","last_seen":null})"},
      {R"({"id":"a","LastSeen":3})", R"({"id":"a","last_seen":null})"},
      {R"({"id":"a","last_seen":1,"lastSeen":2})", "duplicate field `last_seen` at line 1 column 34"},
      {R"({"id":"a","lastSeen":1,"last_seen":2})", "duplicate field `last_seen` at line 1 column 34"},
      {R"({"id":"a","lastSeen":1,"lastSeen":2})", "duplicate field `last_seen` at line 1 column 33"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto r = record_from_text<Spelled>(c.text);
    EXPECT_EQ(r ? record_to_json(*r) : r.error().to_string(), c.outcome) << c.text;
  }
  EXPECT_EQ(field_index(RecordInfo<Spelled>::desc(), "lastSeen"), 1u);
  // A key that matches no field gives the number of fields, 2 here, as its index.
  EXPECT_EQ(field_index(RecordInfo<Spelled>::desc(), ""), 2u);
  EXPECT_EQ(record_from_value<Spelled>(*parse(R"({"id":"a","lastSeen":-4})"))->last_seen, -4);
}

TEST(Records, OmittedKeysAndDefaults) {
  EXPECT_EQ(record_to_json(Probe{}), R"({"side":"LEFT","on":false,"count":0})");
  // An infinite `ram` is present, so its key is written, but JSON has no infinity and the value
  // becomes null.
  Probe p{Side::kRight, true, -5, 4294967295u, "k", std::numeric_limits<float>::infinity()};
  EXPECT_EQ(record_to_json(p), R"({"side":"RIGHT","on":true,"delta":-5,"count":4294967295,"token":"k","ram":null})");
  // Defaulted fields may be missing from the end of the array form; an
  // optional one may not.
  EXPECT_EQ(record_from_text<Probe>(R"(["RIGHT"])").error().to_string(),
            "invalid length 2, expected struct Probe with 6 elements at line 1 column 9");
  auto back = record_from_text<Probe>(R"(["RIGHT", true, null, 7, "t", 2])");
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, (Probe{Side::kRight, true, std::nullopt, 7, "t", 2.0f}));
  // Numbers are narrowed to float: one past the float range gives infinity, and 16777217 (2^24 +
  // 1) has no float of its own and lands on 16777216. The enumeration is also accepted as an
  // object with one key and a null value.
  EXPECT_EQ(record_from_value<Probe>(*parse("{\"side\":{\"LEFT\":null},\"ram\":1e300}"))->ram,
            std::numeric_limits<float>::infinity());
  EXPECT_EQ(record_from_value<Probe>(*parse("{\"side\":\"LEFT\",\"ram\":3.4028235e38}"))->ram, FLT_MAX);
  EXPECT_EQ(record_from_value<Probe>(*parse("{\"side\":\"LEFT\",\"ram\":16777217}"))->ram, 16777216.0f);
}

TEST(Records, KindRefusals) {
  // Kinds are not converted: `2.0` is refused for u32, and so is `-0`, which the reader keeps as a
  // float, for i32. The integer bounds are tested one past the end, such as 4294967296. The
  // messages carry no position because the record is read from a tree, not from text.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"on": true})", "missing field `side`"},
      {R"({"side": "UP"})", "unknown variant `UP`, expected `LEFT` or `RIGHT`"},
      {R"({"side": "LEFT", "on": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"side": "LEFT", "on": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"side": "LEFT", "delta": 2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"side": "LEFT", "delta": -2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"side": "LEFT", "delta": -0})", "invalid type: floating point `-0.0`, expected i32"},
      {R"({"side": "LEFT", "count": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"side": "LEFT", "count": 2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"side": "LEFT", "count": 1e20})", "invalid type: floating point `1e20`, expected u32"},
      {R"({"side": "LEFT", "on": null})", "invalid type: null, expected a boolean"},
      {R"({"side": "LEFT", "token": "a\u0001\"\\"})", "invalid type: string \"a\\u{1}\\\"\\\\\", expected f32"},
      {R"([])", "invalid length 0, expected struct Probe with 6 elements"},
      {R"([1])", "invalid type: integer `1`, expected string or map"},
      {R"(true)", "invalid type: boolean `true`, expected struct Probe"},
  };
  for (const auto& [text, message] : cases) {
    std::string adjusted = text;
    // The secret-field case tests the found part: route the string to `ram`.
    if (message.ends_with("expected f32")) adjusted = R"({"side": "LEFT", "ram": "a\u0001\"\\"})";
    auto r = record_from_value<Probe>(*parse(adjusted));
    ASSERT_FALSE(r.has_value()) << adjusted;
    EXPECT_EQ(r.error().to_string(), message) << adjusted;
  }
}

TEST(Records, DebugMasksSecrets) {
  Probe p{Side::kRight, true, std::nullopt, 3, "hunter2", 0.5f};
  // A secret that is set shows as `***` without `Some`, so neither its text nor its length
  // appears; an empty one shows as `Some("")`.
  EXPECT_EQ(record_debug(p),
            "Probe { side: RIGHT, on: true, delta: None, count: 3, token: \"***\", ram: Some(0.5) }");
  p.token = "";
  EXPECT_NE(record_debug(p).find("token: Some(\"\")"), std::string::npos);
  EXPECT_EQ(struct_with_elements("PeerConfig", 1), "struct PeerConfig with 1 element");
}

}  // namespace
}  // namespace qiro::json
