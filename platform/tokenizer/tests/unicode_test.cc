// The character classes behind the normalizers and pre-tokenizers, over every
// code point, against the reference encoder
// (tools/tokenizer/make_unicode_golden.js): each component's output for each
// block of code points must hash as the reference's did.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qiro/json/reader.h"
#include "qiro/json/writer.h"
#include "test_support.h"

// The normalizers and pre-tokenizers are reached directly, below the
// encoder.
#include "../src/loader.h"

namespace qiro::tokenizer {
namespace {

namespace json = qiro::json;
using testing::golden;
using testing::read_file;

// Runs tokenizer components and regex class escapes and compares what comes out with expected
// values. Each component listed in the golden file is loaded into a pipeline of its own, run on
// literal cases, then on one generated text per block of code points, whose output pieces are
// reduced to a 32-bit digest and checked against the stored one. Differing blocks are gathered and
// reported together as code point ranges. The second test skips the pipeline and applies compiled
// patterns to short strings.
uint32_t fnv(uint32_t h, std::string_view bytes) {
  for (unsigned char b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

// Length (4 bytes, little-endian) and bytes of each piece.
uint32_t digest(const std::vector<std::string>& pieces) {
  // An empty list yields this start value, while one empty piece still mixes in four zero length
  // bytes, so the two differ.
  uint32_t h = 2166136261u;
  for (const std::string& p : pieces) {
    uint32_t n = static_cast<uint32_t>(p.size());
    // The length prefix keeps piece boundaries in the hash: "ab","c" and "a","bc" differ. Shifts
    // fix the byte order on any host; a size of 300 gives 0x2c, 0x01, 0, 0.
    const char len[4] = {char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char(n >> 24)};
    h = fnv(h, std::string_view(len, 4));
    h = fnv(h, p);
  }
  return h;
}

// Puts each code point between 'a' and 'b', so a component meets it with a letter on both sides.
// Surrogates are skipped, having no UTF-8 form; a block made up of them gives an empty string.
std::string block_text(uint32_t block, uint32_t size) {
  std::string s;
  for (char32_t c = block * size; c < (block + 1) * size; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;
    s += 'a';
    detail::append_utf8(s, c);
    s += 'b';
  }
  return s;
}

// Both ends are inclusive: block 2 of size 256 prints U+0200..U+02FF.
std::string hex_range(uint32_t block, uint32_t size) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "U+%04X..U+%04X", block * size, (block + 1) * size - 1);
  return buf;
}

struct Component {
  std::unique_ptr<Pipeline> pipeline;
  bool normalizer;
  // A normalizer returns one piece, the whole text; a pre-tokenizer starts from one split holding
  // the text and rewrites that list in place.
  std::vector<std::string> run(const std::string& text) const {
    if (normalizer) return {detail::normalize(pipeline->normalizer, text)};
    std::vector<detail::Split> splits{{text, true}};
    detail::pre_tokenize(pipeline->pre_tokenizer, splits);
    std::vector<std::string> out;
    for (auto& s : splits) out.push_back(std::move(s.text));
    return out;
  }
};

void check_components(const json::Value& list, bool normalizer, uint32_t block_size) {
  for (const json::Value& entry : *list.as_array()) {
    const std::string name(*entry.find("name")->as_string());
    SCOPED_TRACE(name);
    std::string config = json::to_text(*entry.find("config"));
    // The slot not under test is null, so the output reflects this component alone.
    std::string doc = R"({"version":"1.0","added_tokens":[],"normalizer":)" +
                      (normalizer ? config : "null") + R"(,"pre_tokenizer":)" +
                      (normalizer ? "null" : config) +
                      R"(,"post_processor":null,"decoder":null,"model":{"type":"WordLevel","vocab":{"[UNK]":0},"unk_token":"[UNK]"}})";
    auto p = detail::load_pipeline(doc);
    // A failed load returns from this function, skipping the rest of this list; the calling test
    // still goes on.
    ASSERT_TRUE(p.has_value()) << p.error().message;
    Component c{std::move(*p), normalizer};

    for (const json::Value& k : *entry.find("cases")->as_array()) {
      std::string text(*k.find("text")->as_string());
      std::vector<std::string> want;
      for (const json::Value& piece : *k.find("output")->as_array()) want.emplace_back(*piece.as_string());
      EXPECT_EQ(c.run(text), want) << "text " << text;
    }
    std::vector<std::string> differ;
    const json::Array& blocks = *entry.find("blocks")->as_array();
    // The index alone fixes the code points, so the golden list must run in order from block 0.
    for (uint32_t b = 0; b < blocks.size(); ++b) {
      if (digest(c.run(block_text(b, block_size))) != *blocks[b].as_u64()) {
        differ.push_back(hex_range(b, block_size));
      }
    }
    EXPECT_TRUE(differ.empty()) << "blocks that differ from the reference: "
                                << ::testing::PrintToString(differ);
  }
}

TEST(UnicodeVersionTest, NormalizersAndPreTokenizersMatchTheReferenceOnEveryCodePoint) {
  auto doc = json::parse(read_file(golden("unicode")));
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  // Read from the golden file so that both sides cut the code points alike.
  uint32_t block_size = static_cast<uint32_t>(*doc->find("block")->as_u64());
  check_components(*doc->find("normalizers"), true, block_size);
  check_components(*doc->find("pre_tokenizers"), false, block_size);
}

// Class escapes take the Unicode 16.0 sets wherever they stand (negated,
// in brackets, long names); other escapes are left alone. U+1C89 became a
// letter in 16.0.
TEST(UnicodeVersionTest, RegexClassEscapesFollowTheReferenceVersion) {
  struct Case {
    const char* pattern;
    std::string text;
    std::vector<std::string> matches;
  } cases[] = {
      {R"(\p{L}+)", "a\u1C89b 1", {"a\u1C89b"}},
      {R"(\p{Letter}+)", "a\u1C89b 1", {"a\u1C89b"}},
      {R"(\p{^L}+)", "1\u1C89 2", {"1", " 2"}},
      {R"(\P{L}+)", "1\u1C89 2", {"1", " 2"}},
      {R"([^\P{L}]+)", "x\u1C89-", {"x\u1C89"}},
      {R"([^\s\p{L}]+)", "x\u1C89-!", {"-!"}},
      {R"(\w+)", "a\u0CF3\u1C89 b", {"a\u0CF3\u1C89", "b"}},
      {R"(\W+)", "a\u1C89!?", {"!?"}},
      {R"(\d+)", "x\U00010D40\U00010D41y", {"\U00010D40\U00010D41"}},
      {R"(\\w)", "a\\wb", {"\\w"}},
      {R"(\x{41}\p{Lu})", "AB", {"AB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto re = detail::Regex::compile(c.pattern);
    ASSERT_TRUE(re.has_value()) << re.error();
    std::vector<std::pair<size_t, size_t>> found;
    re->find_all(c.text, found);
    std::vector<std::string> matches;
    for (auto [b, e] : found) matches.push_back(c.text.substr(b, e - b));
    EXPECT_EQ(matches, c.matches);
  }
}

}  // namespace
}  // namespace qiro::tokenizer
