/*
 * Tests loading, encoding, decoding, vocabulary lookup and truncation on cases small enough to
 * work out by hand. Most tests build a tokenizer.json as a string, load it with from_json() and
 * compare ids or error messages; the others use installed models or a fixture. The table-driven
 * tests load a fresh tokenizer for each row, so rows do not affect one another. Literal ids refer
 * to the vocabulary written in the test or to that of the named model.
 */
#include "qiro/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qiro/testing/temp_dir.h"
#include "test_support.h"

namespace qiro::tokenizer {
namespace {

// A tokenizer.json around `model`, with optional replacements of its parts.
std::string doc(std::string model, std::string normalizer = "null", std::string pre = "null",
                std::string post = "null", std::string decoder = "null",
                std::string added = "[]") {
  // The arguments are pasted in as raw JSON without quoting or checking, so a caller passes
  // complete JSON values and can also pass broken ones on purpose.
  return "{\"version\":\"1.0\",\"added_tokens\":" + added + ",\"normalizer\":" + normalizer +
         ",\"pre_tokenizer\":" + pre + ",\"post_processor\":" + post + ",\"decoder\":" + decoder +
         ",\"model\":" + model + "}";
}

// The smallest model that still merges: "ab" becomes id 3 by its single merge. Rows that test
// another component use it so that the model itself gives no error.
const std::string kBpe =
    R"({"type":"BPE","unk_token":"<unk>","vocab":{"<unk>":0,"a":1,"b":2,"ab":3},"merges":["a b"]})";

// Each level adds an object and an array, so a depth of 200 nests about 400 JSON levels. The
// innermost normalizer is valid, which leaves the depth as the only reason to refuse the file.
std::string nested_sequences(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += R"({"type":"Sequence","normalizers":[)";
  s += R"({"type":"NFC"})";
  for (int i = 0; i < depth; ++i) s += "]}";
  return s;
}

// Most messages carry the path of the offending value, such as
// `normalizer.normalizers[1].pattern.Regex`, and the rows pin that path as well as the reason. The
// id rows probe separate limits: -1 is negative, 4000000000 is refused although it would fit in 32
// unsigned bits, and 2000000000 is refused because it is out of proportion to a vocabulary of two
// entries. The truncation and padding rows write their own outer object because doc() has no
// parameter for those fields.
TEST(TokenizerLoadTest, MalformedFilesAreErrorsThatSayWhatIsWrong) {
  struct Case {
    std::string json;
    // Matched as a substring, so the wording around it may change freely.
    std::string message_part;
  } cases[] = {
      {"", "invalid JSON"},
      {"{\"model\": ", "invalid JSON"},
      {"[1,2]", "expected an object"},
      {"{}", "missing field `model`"},
      {doc(R"({"type":"Magic","vocab":{}})"), "unsupported model type \"Magic\""},
      {doc(kBpe, R"({"type":"Frobnicate"})"), "normalizer: unsupported normalizer type"},
      {doc(kBpe, R"({"type":"Sequence","normalizers":[{"type":"NFC"},{"type":"Replace","pattern":{"Regex":"(a"},"content":""}]})"),
       "normalizer.normalizers[1].pattern.Regex: invalid regular expression"},
      {doc(R"({"type":"BPE","vocab":{"a":0},"merges":["a b"]})"),
       "model.merges[0]: token `b` is not in the vocabulary"},
      {doc(R"({"type":"BPE","vocab":{"a":0,"b":1},"merges":["a b"]})"),
       "model.merges[0]: merged token `ab` is not in the vocabulary"},
      {doc(R"({"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a  b"]})"),
       "model.merges[0]: expected two tokens"},
      {doc(R"({"type":"BPE","vocab":{"a":-1}})"), "model.vocab.a: expected a non-negative integer"},
      {doc(R"({"type":"BPE","vocab":{"a":4000000000}})"), "model.vocab.a: 4000000000 is too large"},
      {doc(R"({"type":"BPE","vocab":{"a":0,"b":2000000000}})"),
       "model.vocab: token ids are far larger than the vocabulary"},
      {doc(R"({"type":"Unigram","vocab":[["a"]]})"), "model.vocab[0]: expected [piece, score]"},
      {doc(R"({"type":"Unigram","vocab":[["a",-1.0]],"unk_id":5})"), "model.unk_id: outside"},
      {doc(kBpe, "null", R"({"type":"Split","pattern":{"String":" "},"behavior":"Sideways"})"),
       "pre_tokenizer.behavior: unknown split behavior \"Sideways\""},
      {doc(kBpe, "null", R"({"type":"Metaspace","replacement":"ab"})"),
       "pre_tokenizer.replacement: expected one character"},
      {doc(kBpe, "null", "null",
           R"({"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"<s>","type_id":0}}],"pair":[],"special_tokens":{}})"),
       "post_processor.single[0]: special token \"<s>\" is missing"},
      {doc(kBpe, "null", "null", "null", R"({"type":"Strip","content":" ","start":"x"})"),
       "decoder.start: expected a non-negative integer"},
      {doc(kBpe, R"({"type":"Precompiled","precompiled_charsmap":"not base64!"})"),
       "precompiled_charsmap: not valid base64"},
      {doc(kBpe, R"({"type":"Precompiled","precompiled_charsmap":"/////wAAAAA="})"),
       "precompiled_charsmap: character map trie size does not fit"},
      {doc(kBpe, "null", "null", "null", "null", R"([{"id":7}])"),
       "added_tokens[0]: missing field `content`"},
      {doc(kBpe, nested_sequences(200)), "recursion limit exceeded"},
      {R"({"truncation":{"max_length":8,"strategy":"Sideways"},"model":)" + kBpe + "}",
       "truncation.strategy: unknown truncation strategy \"Sideways\""},
      {R"({"padding":{"strategy":{"Fixed":-3}},"model":)" + kBpe + "}",
       "padding.strategy.Fixed: expected a non-negative integer"},
      {R"({"padding":{"strategy":{"Fixed":4000000000}},"model":)" + kBpe + "}",
       "padding.strategy.Fixed: 4000000000 is too large"},
  };
  for (const Case& c : cases) {
    auto t = Tokenizer::from_json(c.json);
    ASSERT_FALSE(t.has_value()) << c.json;
    EXPECT_NE(t.error().message.find(c.message_part), std::string::npos)
        << "message: " << t.error().message << "\nwanted: " << c.message_part;
  }
}

TEST(TokenizerLoadTest, MissingFileNamesThePath) {
  auto t = Tokenizer::from_file("/nonexistent/dir/tokenizer.json");
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().message.find("/nonexistent/dir/tokenizer.json"), std::string::npos);
}

TEST(TokenizerLoadTest, ParseErrorsInAFileNameTheFile) {
  qiro::test::TempDir dir("qiro-tokenizer");
  auto path = dir / "broken.json";
  {
    // The inner scope closes the stream, which flushes the text to disk before from_file() reads
    // it.
    std::ofstream out(path);
    // Sixty characters end inside the normalizer's type, at `{"type":"Low`, so the JSON breaks off
    // in the middle of a string.
    out << doc(kBpe, R"({"type":"Lowercase"})").substr(0, 60);
  }
  auto t = Tokenizer::from_file(path);
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().message.find(path.string()), std::string::npos) << t.error().message;
  EXPECT_NE(t.error().message.find("invalid JSON"), std::string::npos) << t.error().message;
}

// The file loads although its `unk_token` has no id; the error comes only when a text needs it.
// "abab" merges to "ab" "ab" and never does, while the "c" in "abc" does.
TEST(TokenizerEncodeTest, UnknownTokenMissingFromTheVocabularyIsAnError) {
  auto t = Tokenizer::from_json(doc(
      R"({"type":"BPE","unk_token":"<unk>","vocab":{"a":0,"b":1,"ab":2},"merges":["a b"]})"));
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_EQ(*t->encode("abab", false), (std::vector<uint32_t>{2, 2}));
  auto bad = t->encode("abc", false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("Unk token `<unk>` not found"), std::string::npos);
}

TEST(TokenizerEncodeTest, WithoutUnknownTokenUnknownCharactersAreDropped) {
  // This model names no `unk_token`, so "c" vanishes and the "ab" on either side still gives id 2.
  // The merge is written as a pair here, the other accepted form besides "a b".
  auto t = Tokenizer::from_json(
      doc(R"({"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":[["a","b"]]})"));
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_EQ(*t->encode("abcab", false), (std::vector<uint32_t>{2, 2}));
}

TEST(TokenizerEncodeTest, InvalidUtf8InputReadsAsReplacementCharacters) {
  auto t = Tokenizer::from_file(testing::real_model("qwen3"));
  ASSERT_TRUE(t.has_value()) << t.error().message;
  // FF can start no character and gives one U+FFFD. C3 wants a continuation byte but meets a
  // space, so it gives one and the space survives. E4 BD is the start of a three-byte character
  // cut off by the end of the text, and the two bytes together give one, not two.
  auto bad = t->encode("a\xFF\xC3 b\xE4\xBD", false);
  auto good = t->encode("a\uFFFD\uFFFD b\uFFFD", false);
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(*bad, *good);
}

TEST(TokenizerDecodeTest, IdsOutsideTheVocabularyAreLeftOut) {
  auto t = Tokenizer::from_file(testing::real_model("qwen3"));
  ASSERT_TRUE(t.has_value()) << t.error().message;
  // 4000000000 is beyond the vocabulary. It leaves no placeholder, and " world" keeps its leading
  // space.
  std::vector<uint32_t> ids = {9707, 4000000000u, 1879};
  EXPECT_EQ(*t->decode(ids, false), "Hello world");
}

TEST(TokenizerVocabTest, LookupsIncludeAddedTokens) {
  auto t = Tokenizer::from_file(testing::real_model("gemma3"));
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_EQ(t->token_to_id("<end_of_turn>"), 106u);
  EXPECT_EQ(t->token_to_id("<bos>"), 2u);
  EXPECT_EQ(t->id_to_token(106), "<end_of_turn>");
  // A lookup of an unknown string reports nothing; it does not fall back to the id of an unknown
  // token.
  EXPECT_EQ(t->token_to_id("no such token at all"), std::nullopt);
  auto vocab = t->vocab(true);
  EXPECT_EQ(vocab.size(), t->vocab_size(true));
  EXPECT_EQ(vocab.at("<start_of_turn>"), 105u);
}

// One tokenizer shared by several threads gives each the ids it gives alone.
TEST(TokenizerEncodeTest, ConcurrentEncodingMatchesSequential) {
  auto t = Tokenizer::from_file(testing::fixture("t5_unigram"));
  ASSERT_TRUE(t.has_value()) << t.error().message;
  const std::vector<std::string> texts = {
      "A photograph of an astronaut riding a horse",
      "e\u0301 vs \u00e9, \ufb01ne \u2460 \uff21\uff22\uff23 \u2026",
      "The quick brown fox jumps over the lazy dog. 2024!",
      "\u4f60\u597d \U0001F355 tab\tseparated  spaces"};
  std::vector<std::vector<uint32_t>> expected;
  // The expected ids are computed before any thread starts, so they come from undisturbed calls.
  for (const auto& text : texts) expected.push_back(*t->encode(text, true));
  std::vector<std::thread> threads;
  // Each thread writes only its own counter, so the counters need no lock. They are read after the
  // joins.
  std::vector<int> mismatches(4, 0);
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 50; ++round) {
        // Thread k starts at text k and moves on by one each round: thread 1 encodes texts 1, 2,
        // 3, 0 and so on. The threads thus tend to work on different texts at the same time, and
        // 50 rounds take each of them through all four.
        size_t i = (k + round) % texts.size();
        auto ids = t->encode(texts[i], true);
        if (!ids || *ids != expected[i]) ++mismatches[k];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0, 0}));
}

// A single-word added token matches only where no word character (\w)
// touches it: marks and Join_Control are word characters, superscript and
// circled numbers are not. Which code points count comes from the reference
// encoder.
TEST(TokenizerEncodeTest, SingleWordTokensRespectUnicodeWordCharacters) {
  // There is no pre-tokenizer, so text outside an added token is looked up as one word. "Ax" is
  // unknown as a whole and gives {0}, whereas "-x" is cut before the added token and gives {0, 1}.
  const std::string model = R"({"type":"WordLevel","unk_token":"[UNK]","vocab":{"[UNK]":0,"x":1}})";
  const std::string added =
      R"([{"id":1,"content":"x","single_word":true,"lstrip":false,"rstrip":false,"normalized":false,"special":false}])";
  auto t = Tokenizer::from_json(doc(model, "null", "null", "null", "null", added));
  ASSERT_TRUE(t.has_value()) << t.error().message;
  struct Case {
    const char* neighbour;
    // Whether the neighbour counts as a word character and so must keep "x" from matching.
    bool word;
  } cases[] = {
      {"A", true},        {"_", true},          {"\u0301", true},  {"\u200d", true},
      {"\u2040", true},   {"\U00010D40", true}, {"\U00013460", true},  // Unicode 16.0
      {" ", false},       {"\u00b2", false},    {"\u2460", false}, {"-", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.neighbour);
    // The neighbour is tried on both sides, since the rule applies before and after the token.
    for (const std::string& text : {std::string(c.neighbour) + "x", "x" + std::string(c.neighbour)}) {
      auto ids = t->encode(text, false);
      ASSERT_TRUE(ids.has_value()) << ids.error().message;
      // A match shows as the token's own id beside the neighbour's unknown
      // id; otherwise the whole text is one unknown word.
      bool as_added = ids->size() == 2 && std::count(ids->begin(), ids->end(), 1u) == 1;
      EXPECT_EQ(as_added, !c.word) << text;
    }
  }
}

// Metaspace prepends its marker only to the piece that begins the text; a
// normalizer that drops the first character (here BERT's accent stripping)
// leaves no such piece. Ids from the reference encoder.
TEST(TokenizerEncodeTest, DroppedFirstCharacterIsNoLongerTheStart) {
  // The ids tell whether the marker was added: "a" is 2 without it and 1 with it. The escapes in
  // these raw strings are decoded by the JSON parser, those in the `text` column by the C++
  // compiler.
  const std::string model =
      R"({"type":"WordLevel","unk_token":"[UNK]","vocab":{"[UNK]":0,"\u2581a":1,"a":2,"\u2581\u4e00":3,"\u2581ea":9}})";
  const std::string pre = R"({"type":"Metaspace","replacement":"\u2581","prepend_scheme":"first","split":true})";
  struct Case {
    std::string normalizer;
    std::string text;
    std::vector<uint32_t> ids;
  } cases[] = {
      {R"({"type":"BertNormalizer","clean_text":false,"handle_chinese_chars":false,"strip_accents":true,"lowercase":false})", "\u0301a", {2}},
      {R"({"type":"BertNormalizer","clean_text":false,"handle_chinese_chars":false,"strip_accents":true,"lowercase":false})", "\u0344a", {2}},
      {R"({"type":"BertNormalizer","clean_text":false,"handle_chinese_chars":false,"strip_accents":true,"lowercase":false})", "\u00e9a", {9}},
      {R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true})", "\u0301a", {2}},
      {R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true})", "\u200ba", {2}},
      {R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true})", "\u4e00a", {3, 1}},
      {R"({"type":"Sequence","normalizers":[{"type":"NFD"},{"type":"StripAccents"}]})", "\u0301a", {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.normalizer + " " + c.text);
    auto t = Tokenizer::from_json(doc(model, c.normalizer, pre));
    ASSERT_TRUE(t.has_value()) << t.error().message;
    auto ids = t->encode(c.text, false);
    ASSERT_TRUE(ids.has_value()) << ids.error().message;
    EXPECT_EQ(*ids, c.ids);
  }
}

// Pair truncation against the reference encoder's ids: with LongestFirst each
// text counts only the words (from the truncated side) that first reach
// max_length ids, so a text of many short words can count as the shorter.
// WordPiece splits "aaa" into a ##a ##a (3 4 4), "bbb" into 5 6 6.
TEST(TokenizerTruncationTest, PairsCompareLengthsAsTheReferenceDoes) {
  // Joins n words of len copies of c with single spaces: words(5, 3, 'a') is five times "aaa",
  // which WordPiece turns into 15 ids.
  auto words = [](int n, int len, char c) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + std::string(size_t(len), c);
    return s;
  };
  // With `post` set, a pair gains [CLS] and two [SEP], so a max_length of 12 leaves 9 ids for the
  // texts.
  auto tokenizer = [](int max_length, std::string_view strategy, std::string_view direction,
                      bool post) {
    std::string json = std::string(R"({"truncation":{"max_length":)") + std::to_string(max_length) +
                       R"(,"strategy":")" + std::string(strategy) + R"(","direction":")" +
                       std::string(direction) + R"(","stride":0},"pre_tokenizer":{"type":"WhitespaceSplit"},)" +
                       (post ? R"("post_processor":{"type":"BertProcessing","sep":["[SEP]",2],"cls":["[CLS]",1]},)" : "") +
                       R"("model":{"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##",)"
                       R"("max_input_chars_per_word":100,"vocab":{"[UNK]":0,"[CLS]":1,"[SEP]":2,"a":3,"##a":4,"b":5,"##b":6,"c":7}}})";
    auto t = Tokenizer::from_json(json);
    EXPECT_TRUE(t.has_value()) << t.error().message;
    return *t;
  };
  // Under LongestFirst the text that counts as shorter gets half of the room, rounded down, and
  // the first text does so on a tie. With max_length 9, thirty "a" count as 9 against 12 for the
  // one long word, so they get 4 ids and the word 5. With Right the words are counted from the
  // start, with Left from the end: "a a a a a a aaa aaa aaa" counts 3+3+3+1+1 = 11 under Left,
  // ties with the 11 of the second text and gets 5.
  struct Case {
    int max_length;
    std::string_view strategy, direction;
    // Special tokens lower the room but not the counting limit. With max_length 12, thirty "a"
    // count as 12, not 9, so against a word of 11 ids they are the longer text and get 5 of the 9
    // places.
    bool post;
    std::string a, b;
    std::vector<uint32_t> ids;  // empty: an error
  } cases[] = {
      {11, "LongestFirst", "Right", false, words(5, 3, 'a'), words(1, 11, 'b'), {3, 4, 4, 3, 4, 4, 5, 6, 6, 6, 6}},
      {11, "LongestFirst", "Right", false, words(5, 3, 'a'), words(1, 12, 'b'), {3, 4, 4, 3, 4, 5, 6, 6, 6, 6, 6}},
      {11, "LongestFirst", "Right", false, "aaa aaa aaa a a a a a a", words(1, 11, 'b'), {3, 4, 4, 3, 4, 5, 6, 6, 6, 6, 6}},
      {11, "LongestFirst", "Right", false, words(1, 11, 'b'), "aaa aaa aaa a a a a a a", {5, 6, 6, 6, 6, 3, 4, 4, 3, 4, 4}},
      {9, "LongestFirst", "Right", false, words(30, 1, 'a'), words(1, 12, 'b'), {3, 3, 3, 3, 5, 6, 6, 6, 6}},
      {11, "LongestFirst", "Left", false, words(20, 1, 'a') + " c", words(1, 12, 'b'), {3, 3, 3, 3, 7, 6, 6, 6, 6, 6, 6}},
      {11, "LongestFirst", "Left", false, "a a a a a a aaa aaa aaa", words(1, 11, 'b'), {4, 4, 3, 4, 4, 6, 6, 6, 6, 6, 6}},
      {9, "LongestFirst", "Left", false, "c " + words(30, 1, 'a'), words(1, 12, 'b'), {3, 3, 3, 3, 6, 6, 6, 6, 6}},
      {12, "LongestFirst", "Right", true, words(30, 1, 'a'), words(1, 11, 'b'), {1, 3, 3, 3, 3, 3, 2, 5, 6, 6, 6, 2}},
      {12, "LongestFirst", "Right", true, words(30, 1, 'a'), words(1, 13, 'b'), {1, 3, 3, 3, 3, 2, 5, 6, 6, 6, 6, 2}},
      // The other strategies see the whole texts.
      {12, "OnlySecond", "Right", false, "aaa aaa aaa aaa c", "", {}},
      {12, "OnlyFirst", "Right", false, words(30, 1, 'a'), words(4, 3, 'b'), {}},
      {12, "OnlyFirst", "Right", false, words(30, 1, 'a'), "bbb bbb bbb c c", {3, 5, 6, 6, 5, 6, 6, 5, 6, 6, 7, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.max_length << " " << c.strategy << " " << c.direction
                                      << " \"" << c.a << "\" \"" << c.b << "\"");
    Tokenizer t = tokenizer(c.max_length, c.strategy, c.direction, c.post);
    // An empty `b` means a single text. OnlySecond then has nothing to cut, so 13 ids against a
    // limit of 12 are an error.
    auto ids = c.b.empty() ? t.encode(c.a, c.post) : t.encode_pair(c.a, c.b, c.post);
    if (c.ids.empty()) {
      // OnlyFirst also fails when the second text alone takes up the limit: four "bbb" make 12 ids
      // and leave no place for the first. With 11 ids in the second text, one id of the first
      // survives.
      EXPECT_FALSE(ids.has_value());
    } else {
      ASSERT_TRUE(ids.has_value()) << ids.error().message;
      EXPECT_EQ(*ids, c.ids);
    }
  }
}

}  // namespace
}  // namespace qiro::tokenizer
