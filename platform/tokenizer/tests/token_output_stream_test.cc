/*
 * Checks that decoding ids one at a time gives readable pieces early without losing or breaking
 * text. The tests push ids through a stream with feed(), compare what comes out after each id, and
 * then ask decode_rest() for what is still held. The tests with literal ids depend on the qwen3
 * vocabulary; the last one gets its ids from encode() and runs on two models.
 */
#include "qiro/tokenizer/token_output_stream.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace qiro::tokenizer {
namespace {

using Piece = std::optional<std::string>;

// `tok` is local, so the returned stream must hold a tokenizer of its own. EXPECT is used because
// ASSERT cannot return from a function with a result.
TokenOutputStream qwen3_stream() {
  auto tok = Tokenizer::from_file(testing::real_model("qwen3"));
  EXPECT_TRUE(tok.has_value()) << tok.error().message
                               << " (run scripts/install-deps.sh for the test data)";
  return TokenOutputStream(std::move(*tok));
}

// Gives one entry per id, nullopt where nothing came out. An error is recorded and entered as
// nullopt too, which keeps positions aligned with `ids`.
std::vector<Piece> feed(TokenOutputStream& s, const std::vector<uint32_t>& ids) {
  std::vector<Piece> out;
  for (uint32_t id : ids) {
    auto piece = s.next_token(id);
    EXPECT_TRUE(piece.has_value()) << piece.error().message;
    out.push_back(piece.value_or(Piece()));
  }
  return out;
}

TEST(TokenOutputStreamTest, HoldsPunctuationUntilALetterFollows) {
  auto s = qwen3_stream();
  // "Hello" "," " world" "."
  auto pieces = feed(s, {9707, 11, 1879, 13});
  // The comma is held until " world" releases both as one piece; the full stop has no successor
  // and stays for decode_rest().
  EXPECT_EQ(pieces, (std::vector<Piece>{"Hello", std::nullopt, ", world", std::nullopt}));
  auto rest = s.decode_rest();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, Piece("."));
  // Asking again changes nothing.
  EXPECT_EQ(*s.decode_rest(), Piece("."));
}

TEST(TokenOutputStreamTest, NothingHeldBackGivesNoRest) {
  auto s = qwen3_stream();
  EXPECT_EQ(*s.decode_rest(), std::nullopt);  // no tokens at all
  feed(s, {9707, 1879});                      // "Hello" " world"
  EXPECT_EQ(*s.decode_rest(), std::nullopt);
}

TEST(TokenOutputStreamTest, SpecialTokensAreSilent) {
  auto s = qwen3_stream();
  auto pieces = feed(s, {9707, 151645, 1879});  // "Hello" <|im_end|> " world"
  EXPECT_EQ(pieces, (std::vector<Piece>{"Hello", std::nullopt, " world"}));
  EXPECT_EQ(*s.decode_rest(), std::nullopt);
}

TEST(TokenOutputStreamTest, NeverHandsOutHalfACharacter) {
  auto s = qwen3_stream();
  // Three rare CJK characters; the first two take two byte-level tokens each.
  auto pieces = feed(s, {82912, 246, 21012, 238, 122125});
  EXPECT_EQ(pieces, (std::vector<Piece>{std::nullopt, "\xE9\xBE\x98", std::nullopt,
                                        "\xE9\x9D\x90", "\xE9\xBD\x89"}));
}

// Whatever the stream hands out, followed by the rest, is the decoded text.
TEST(TokenOutputStreamTest, PiecesAddUpToTheDecodedText) {
  const char* texts[] = {
      "Hello, world! It's 2024... what's next?  ",
      "你好，世界！今天天气很好。 I \u2764\ufe0f \U0001F355 and \U0001F468\u200D\U0001F469 family.",
      "def f(x):\n    return x**2  # done\n",
  };
  for (const char* model : {"qwen3", "gemma3"}) {
    auto tok = Tokenizer::from_file(testing::real_model(model));
    ASSERT_TRUE(tok.has_value()) << tok.error().message;
    for (const char* text : texts) {
      SCOPED_TRACE(std::string(model) + ": " + text);
      auto ids = tok->encode(text, true);
      ASSERT_TRUE(ids.has_value());
      // Special tokens are skipped here because the stream is silent about them.
      auto whole = tok->decode(*ids, true);
      ASSERT_TRUE(whole.has_value());
      TokenOutputStream s(*tok);
      std::string joined;
      for (const Piece& p : feed(s, *ids)) {
        if (!p) continue;
        // These bytes are U+FFFD, which none of the texts contains.
        EXPECT_EQ(p->find("\xEF\xBF\xBD"), std::string::npos) << "half a character in " << *p;
        joined += *p;
      }
      // The outer test is for an error, the inner one for whether any text was held.
      if (auto rest = s.decode_rest(); rest && *rest) joined += **rest;
      EXPECT_EQ(joined, *whole);
    }
  }
}

}  // namespace
}  // namespace qiro::tokenizer
