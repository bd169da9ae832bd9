/*
 * Checks the text the writer produces, both against literal expectations and by reading it back
 * with parse. Floats are tested on tables and on random bit patterns, strings on planted special
 * bytes, keys against append_string, and the streaming Writer on one nested document. The string
 * tests are built around the eight-byte blocks of append_string, so a change of block size calls
 * for other lengths.
 */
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
  // The form changes with size: 1e15 is written out and 1e16 takes an exponent, 1e-5 is written
  // out and 1e-7 is not. 0.1f widened to double shows the extra digits that append_f32 avoids in
  // the second table.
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
    // Raw bits spread over the whole exponent range, which a uniform draw of values would not. NaN
    // and the infinities are skipped because they are written as null.
    double v = std::bit_cast<double>(rng());
    if (!std::isfinite(v)) continue;
    std::string text = format_f64(v);
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    auto n = back->as_number();
    // Holds for whole values too, since the writer gives them a `.0` or an exponent and the reader
    // takes either as a float.
    ASSERT_EQ(n->kind, NumberKind::kFloat) << text;
    // Compared as bits because == would take -0.0 for 0.0.
    EXPECT_EQ(std::bit_cast<uint64_t>(n->f), std::bit_cast<uint64_t>(v)) << text;
  }
}

TEST(JsonWriter, StringsEscapeQuoteBackslashAndControls) {
  std::string out;
  // The 16 counts the bytes of the literal; the NUL is added apart. The slash, 0x7f and the two
  // bytes of é must pass unchanged.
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
        // The printable filler yields a quotation mark at k = 2; it is replaced so that the
        // planted byte is the only one to escape.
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

// Escapes found eight bytes at a time must match a byte-by-byte escaper at
// every place in a block, on both sides of a block edge, beside bytes from
// 0x80 up (which a word-wide test could take for small ones) and in tails
// shorter than a block.
TEST(JsonWriter, EscapesAtEveryPlaceOfABlock) {
  auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c == '\b') out += "\\b";
      else if (c == '\f') out += "\\f";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c < 0x20) out += "\\u00" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
      else out.push_back(static_cast<char>(c));
    }
    return out + "\"";
  };
  // Near misses stand beside the bytes that need an escape: 0x20 is the first plain byte, 0x21 and
  // 0x5b come just before the quotation mark and the backslash, and 0xa2 and 0xdc are those two
  // with the top bit set.
  const char specials[] = {'"', '\\', '\0', '\x1f', '\n', '\x20', '\x21', '\x5b', '\x7f', '\x80', '\xa2', '\xdc', '\xff'};
  const char fillers[] = {'a', '\xe9', '\x80', ' '};
  for (size_t length : {1, 7, 8, 9, 15, 16, 17, 24, 33}) {
    for (char filler : fillers) {
      for (size_t at = 0; at < length; ++at) {
        for (char special : specials) {
          std::string s(length, filler);
          s[at] = special;
          std::string out = "x";
          append_string(out, s);
          ASSERT_EQ(out, "x" + reference(s)) << length << " " << at << " " << int(special);
        }
      }
    }
  }
  // Two escapes in one block and runs between blocks.
  const std::string mixed = std::string("ab\"cd\\ef") + std::string(20, 'z') + "\t\n" + std::string(9, '\xc3');
  // The first eight bytes hold both the quotation mark and the backslash; the tab and newline
  // follow at bytes 28 and 29, and the text ends in a tail of seven bytes.
  std::string out;
  append_string(out, mixed);
  EXPECT_EQ(out, reference(mixed));
}

TEST(JsonWriter, KeysAreEscapedLikeStrings) {
  // The last key has 72 bytes and so misses the single-append path of append_key, as do the keys
  // with a special byte; the result must be the same on both paths.
  const std::string_view keys[] = {"id", "", "a\"b", "tab\there", std::string_view("nul\0", 4),
                                   "a_key_longer_than_the_sixty_one_bytes_that_fit_in_one_small_write_buffer"};
  for (auto k : keys) {
    std::string expected;
    append_string(expected, k);
    expected += ':';
    std::string out;
    append_key(out, k);
    EXPECT_EQ(out, expected) << k;
  }
}

TEST(JsonWriter, StreamingWriterPlacesCommas) {
  // The caller gives no commas or colons, and the text is complete after the last end_object, with
  // no closing step.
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
