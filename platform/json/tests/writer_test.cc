#include "qiro/json/writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "qiro/json/reader.h"

namespace qiro::json {
namespace {

TEST(JsonWriter, FloatTexts) {
  const std::pair<double, std::string> f64_cases[] = {
      {7.0, "7.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-3.25, "-3.25"},
      {1e20, "1e20"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {123456.789, "123456.789"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-7, "1e-7"},
      {-1.25e-9, "-1.25e-9"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, text] : f64_cases) {
    std::string out;
    append_f64(out, v);
    EXPECT_EQ(out, text);
  }
  const std::pair<float, std::string> f32_cases[] = {
      {0.8f, "0.8"},
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {16777216.0f, "16777216.0"},
      {1e20f, "1e20"},
      {-2.5f, "-2.5"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& [v, text] : f32_cases) {
    std::string out;
    append_f32(out, v);
    EXPECT_EQ(out, text);
  }
}

TEST(JsonWriter, RandomFloatsReadBackBitForBit) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    std::string text = format_f64(v);
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    auto n = back->as_number();
    ASSERT_EQ(n->kind, NumberKind::kFloat) << text;
    EXPECT_EQ(std::bit_cast<uint64_t>(n->f), std::bit_cast<uint64_t>(v)) << text;
  }
}

TEST(JsonWriter, StringsEscapeQuoteBackslashAndControls) {
  std::string out;
  append_string(out, std::string("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f\xc3\xa9", 16) + std::string(1, '\0'));
  EXPECT_EQ(out, "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\\u0000\"");
  std::string all;
  for (int c = 0; c < 128; ++c) all.push_back(static_cast<char>(c));
  std::string text;
  append_string(text, all);
  EXPECT_EQ(*parse(text)->as_string(), all);

  // Long texts are scanned in blocks: one byte that needs an escape, at
  // every position of texts of many lengths, among plain and high bytes.
  const std::pair<char, std::string_view> specials[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x1f', "\\u001f"}, {'\0', "\\u0000"}};
  for (const auto& [special, escape] : specials) {
    for (size_t length = 1; length <= 40; ++length) {
      for (size_t at = 0; at < length; ++at) {
        std::string s;
        for (size_t k = 0; k < length; ++k) s.push_back(k % 3 == 0 ? '\xe9' : static_cast<char>(' ' + k % 95));
        for (char& c : s) {
          if (c == '"' || c == '\\') c = '~';
        }
        s[at] = special;
        std::string escaped;
        append_string(escaped, s);
        ASSERT_EQ(escaped, "\"" + s.substr(0, at) + std::string(escape) + s.substr(at + 1) + "\"");
      }
    }
  }
}

TEST(JsonWriter, StreamingWriterPlacesCommas) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("a");
  w.u64(18446744073709551615u);
  w.key("b");
  w.begin_array();
  w.i64(-3);
  w.null();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.f64(7);
  w.end_array();
  w.key("c");
  w.string("x");
  w.end_object();
  EXPECT_EQ(out, R"({"a":18446744073709551615,"b":[-3,null,{},[],7.0],"c":"x"})");
}

}  // namespace
}  // namespace qiro::json
