/*
 * Checks the JSON reader, from its exact error texts and positions to the trees it builds. Two
 * routes are covered: parse, which reads a whole document, and TextReader, on which read_value or
 * skip_value handles one value and finish then checks what follows it. Several tests write the
 * tree back with to_text, so they depend on the writer's form as well as on the reader.
 */
#include "qiro/json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "qiro/json/writer.h"

namespace qiro::json {
namespace {

// `line` counts from 1, and `column` counts the bytes of that line read so far, including the
// offending one. Empty input is therefore at column 0, and `[1 2]` fails at column 4, the `2`.
struct SyntaxCase {
  std::string text;
  std::string message;
  uint64_t line;
  uint64_t column;
};

TEST(JsonReader, SyntaxErrorsCarryMessageAndPosition) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value", 1, 0},
      {"   ", "EOF while parsing a value", 1, 3},
      {"[", "EOF while parsing a list", 1, 1},
      {"[1", "EOF while parsing a list", 1, 2},
      {"[1,", "EOF while parsing a value", 1, 3},
      {"[1,]", "trailing comma", 1, 4},
      {"[1 2]", "expected `,` or `]`", 1, 4},
      {"{", "EOF while parsing an object", 1, 1},
      {"{\"a\"", "EOF while parsing an object", 1, 4},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"{\"a\":", "EOF while parsing a value", 1, 5},
      {"{\"a\":1", "EOF while parsing an object", 1, 6},
      {"{\"a\":1,", "EOF while parsing an object", 1, 7},
      {"{\"a\":1,}", "trailing comma", 1, 8},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
      {"{1:2}", "key must be a string", 1, 2},
      {"{\"a\":1,2:3}", "key must be a string", 1, 8},
      {"nul", "EOF while parsing a value", 1, 3},
      {"nulx", "expected ident", 1, 4},
      {"tru e", "expected ident", 1, 4},
      {"fals", "EOF while parsing a value", 1, 4},
      {"x", "expected value", 1, 1},
      {"[1,}", "expected value", 1, 4},
      {"[1]x", "trailing characters", 1, 4},
      {"1 2", "trailing characters", 1, 3},
      {"\"abc", "EOF while parsing a string", 1, 4},
      {"\"a\\x\"", "invalid escape", 1, 4},
      {"\"\\u12G4\"", "invalid escape", 1, 6},
      {"\"\\u12", "EOF while parsing a string", 1, 5},
      {"\"\\uD800\"", "unexpected end of hex escape", 1, 8},
      {"\"\\uD800\\n\"", "unexpected end of hex escape", 1, 9},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
      {"\"\\uDC00\"", "invalid unicode code point", 1, 7},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"\"\xff\"", "invalid unicode code point", 1, 2},
      {"\"\xc3(\"", "invalid unicode code point", 1, 3},
      {"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 3},
      {"\"\xe2\x82", "EOF while parsing a string", 1, 3},
      {"01", "invalid number", 1, 2},
      {"-", "EOF while parsing a value", 1, 1},
      {"-a", "invalid number", 1, 2},
      {"1.", "EOF while parsing a value", 1, 2},
      {"1.e5", "invalid number", 1, 3},
      {"1e", "EOF while parsing a value", 1, 2},
      {"1e+", "EOF while parsing a value", 1, 3},
      {"1ex", "invalid number", 1, 3},
      {"+1", "expected value", 1, 1},
      {"1e400", "number out of range", 1, 5},
      {"[-1e999]", "number out of range", 1, 7},
      {"\n\n  x", "expected value", 3, 3},
      {"[1,\n2,\n]", "trailing comma", 3, 1},
      {"[1,\n 2\n", "EOF while parsing a list", 3, 0},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), (JsonReadError{c.message, c.line, c.column})) << c.text;
  }
  EXPECT_EQ(parse("[1 2]").error().to_string(), "expected `,` or `]` at line 1 column 4");
}

TEST(JsonReader, NumbersAreClassified) {
  struct Case {
    std::string text;
    NumberKind kind;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };
  // Integers are unsigned from 0 to UINT64_MAX and negative down to INT64_MIN; one step past
  // either end gives a double. `-0` is a double because an integer would lose its sign, and 1e-400
  // underflows to 0.0 where 1e400 is an error.
  const Case cases[] = {
      {"0", NumberKind::kUnsigned, 0},
      {"5", NumberKind::kUnsigned, 5},
      {"18446744073709551615", NumberKind::kUnsigned, UINT64_MAX},
      {"-5", NumberKind::kNegative, 0, -5},
      {"-9223372036854775808", NumberKind::kNegative, 0, INT64_MIN},
      {"18446744073709551616", NumberKind::kFloat, 0, 0, 18446744073709551616.0},
      {"-9223372036854775809", NumberKind::kFloat, 0, 0, -9223372036854775809.0},
      {"-0", NumberKind::kFloat, 0, 0, -0.0},
      {"5.0", NumberKind::kFloat, 0, 0, 5.0},
      {"5e0", NumberKind::kFloat, 0, 0, 5.0},
      {"1E2", NumberKind::kFloat, 0, 0, 100.0},
      {"-2.5e-3", NumberKind::kFloat, 0, 0, -0.0025},
      {"1e-400", NumberKind::kFloat, 0, 0, 0.0},
      {"0.1", NumberKind::kFloat, 0, 0, 0.1},
      {"1.7976931348623157e308", NumberKind::kFloat, 0, 0, 1.7976931348623157e308},
      {"123456789012345678901234567890", NumberKind::kFloat, 0, 0, 1.2345678901234568e29},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().to_string();
    auto n = v->as_number();
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->kind, c.kind) << c.text;
    switch (c.kind) {
      case NumberKind::kUnsigned: EXPECT_EQ(n->u, c.u) << c.text; break;
      case NumberKind::kNegative: EXPECT_EQ(n->i, c.i) << c.text; break;
      case NumberKind::kFloat:
        EXPECT_EQ(n->f, c.f) << c.text;
        // -0.0 == 0.0 holds, so the sign needs a check of its own.
        EXPECT_EQ(std::signbit(n->f), std::signbit(c.f)) << c.text;
        break;
    }
  }
}

// Builds `depth` containers inside each other: depth 2 gives `[[]]` or `{"a":{"a":0}}`. Objects
// need a value at the centre; for arrays the `0` is taken off again before the closers go on.
std::string nested(int depth, char open, char close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open == '{' ? "{\"a\":" : std::string(1, open);
  s += "0";
  if (open == '[') s.erase(s.size() - 1);
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonReader, NestingLimitAccepts127AndRefuses128) {
  for (char open : {'[', '{'}) {
    char close = open == '[' ? ']' : '}';
    EXPECT_TRUE(parse(nested(127, open, close)).has_value()) << open;
    auto r = parse(nested(128, open, close));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
    EXPECT_EQ(r.error().line, 1u);
    // The error stands at the 128th opener. Each object level is the five bytes `{"a":`, so that
    // brace is at 127 * 5 + 1 = 636, which equals 128 * 5 - 4.
    EXPECT_EQ(r.error().column, open == '[' ? 128u : 128u * 5 - 4);
  }
  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_EQ(parse(std::string(100000, '[')).error().message, "recursion limit exceeded");
}

TEST(JsonReader, SkippedValuesIgnoreTheNestingLimitButNotSyntax) {
  // 300 levels are well past what parse accepts; the added blank shows that finish allows trailing
  // whitespace.
  std::string deep = nested(300, '[', ']') + " ";
  TextReader reader(deep);
  ASSERT_TRUE(reader.skip_value().has_value());
  EXPECT_TRUE(reader.finish().has_value());

  // In the first row the literal `tru` breaks off at the brace, byte 17, and the error stands
  // there rather than at the `t`.
  const SyntaxCase bad[] = {
      {"{\"a\":[1,{\"b\":tru}]}", "expected ident", 1, 17},
      {"[[[1,]]]", "trailing comma", 1, 6},
      {"{\"a\" 1}", "expected `:`", 1, 6},
      {"[{\"a\":1", "EOF while parsing an object", 1, 7},
  };
  for (const auto& c : bad) {
    TextReader r(c.text);
    auto s = r.skip_value();
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error(), (JsonReadError{c.message, c.line, c.column})) << c.text;
  }
}

TEST(JsonReader, StringsDecodeEscapesAndUtf8) {
  auto v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000z")");
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_EQ(*v->as_string(), std::string("a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80", 15) + std::string(1, '\0') + "z");
  EXPECT_EQ(*parse("\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\"")->as_string(),
            "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80");
}

TEST(JsonReader, ObjectsKeepLastValueAndByteOrder) {
  auto v = parse(R"({"b":1,"a":2,"b":3,"\u00e9":4,"B":5,"ab":6})");
  ASSERT_TRUE(v.has_value());
  const Object* o = v->as_object();
  ASSERT_NE(o, nullptr);
  std::vector<std::string> keys;
  for (const auto& [k, _] : *o) keys.push_back(k);
  // Keys compare as bytes: `B` (0x42) comes before `a` (0x61), and é starts with 0xc3 and so comes
  // last. The second `b` replaces the first value and adds no key.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b", "\xc3\xa9"}));
  EXPECT_EQ(v->find("b")->as_u64(), 3u);
  EXPECT_EQ(v->find("c"), nullptr);
  EXPECT_EQ(to_text(*v), R"({"B":5,"a":2,"ab":6,"b":3,"é":4})");
}

// `parse` sizes each container from a scan ahead of the read; a reader
// called at a value builds containers on its stack instead. Both must give
// the same tree, or the same error, whatever the scan found.
Result<Value> read_with_stack(std::string_view text) {
  TextReader r(text);
  auto v = r.read_value();
  if (!v) return v;
  // read_value stops after one value; without finish, `1 2` would pass here and fail in parse.
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return v;
}

TEST(JsonReader, SizedAndStackBuiltTreesAgree) {
  const std::string long_text(200, 'x');
  // Brackets, commas and colons inside strings must not count as structure in the scan, and broken
  // texts must give the same error on both routes. docs[0] and docs[3] are used by index below, so
  // new texts belong at the end.
  const std::string docs[] = {
      R"({"z":1,"y":[1,[2,[3,{}]],[]],"x":{"b":1,"a":2,"b":3},"w":"\"]}"})",
      R"([{"c":0,"b":1,"a":2},{"a":[":",","]},"14 bytes long!","15 bytes long!!",[[[[]]]]])",
      "[\"" + long_text + "\",{\"" + long_text + "\":\"" + long_text + "\",\"a\":1}]",
      R"({"k":3,"j":2,"i":1,"h":0,"k":4,"j":5})",
      "[1,2",
      "[1,,2]",
      R"({"a":1,"b")",
      R"({"a":"\u00e9","a":"é","é":[true,false,null]})",
      "[\"unterminated, 1, 2]",
  };
  for (const std::string& d : docs) {
    auto sized = parse(d);
    auto stacked = read_with_stack(d);
    ASSERT_EQ(sized.has_value(), stacked.has_value()) << d;
    if (sized) {
      EXPECT_EQ(*sized, *stacked) << d;
      EXPECT_EQ(*parse(to_text(*sized)), *sized) << d;
    } else {
      EXPECT_EQ(sized.error(), stacked.error()) << d;
    }
  }
  auto v = parse(docs[0]);
  EXPECT_EQ(to_text(*v), R"({"w":"\"]}","x":{"a":2,"b":3},"y":[1,[2,[3,{}]],[]],"z":1})");
  EXPECT_EQ(to_text(*parse(docs[3])), R"({"h":0,"i":1,"j":5,"k":4})");
  // The counts stay in step past empty containers: each array gets its own.
  auto stepped = parse(R"([[],{},[1,2,3,4,5,6,7,8,9],{"a":[]},[1,2]])");
  ASSERT_TRUE(stepped.has_value());
  // Capacity, not size, shows that the space was reserved from the count: growth by doubling from
  // one would leave 16 for nine elements. Empty containers stand before both arrays, so a count
  // lost on one of them would shift those after it.
  EXPECT_EQ((*stepped->as_array())[2].as_array()->capacity(), 9u);
  EXPECT_EQ((*stepped->as_array())[4].as_array()->capacity(), 2u);
}

TEST(JsonReader, SizeCapRefusesBeforeReading) {
  auto r = parse("[1,2,3]", ParseOptions{.max_bytes = 4});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().line, 0u);
  EXPECT_NE(r.error().message.find("limit"), std::string::npos);
  EXPECT_TRUE(parse("[1,2,3]", ParseOptions{.max_bytes = 7}).has_value());
}

TEST(JsonReader, DocumentWithBlanksParses) {
  auto v = parse(" \t\r\n{ \"a\" : [ true , false , null , -1 , 2.5 , \"x\" ] , \"b\" : { } } \n");
  ASSERT_TRUE(v.has_value()) << v.error().to_string();
  EXPECT_EQ(to_text(*v), R"({"a":[true,false,null,-1,2.5,"x"],"b":{}})");
}

}  // namespace
}  // namespace qiro::json
