// The parts of a tokenizer pipeline as plain records. Sequences in the file
// are flattened on load, so each stage is a list of steps applied in order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "qiro/tokenizer/tokenizer.h"
#include "flat_tables.h"
#include "regex.h"
#include "unicode.h"

namespace qiro::tokenizer::detail {

// A pattern of a Replace normalizer or a Split pre-tokenizer.
struct Pattern {
  std::string literal;          // used when regex is empty
  std::optional<Regex> regex;
  // Byte ranges of the matches in `text`.
  void find(std::string_view text, std::vector<std::pair<size_t, size_t>>& out) const;
};

// ---- normalizers ----------------------------------------------------------

struct UnicodeNorm { NormalForm form; };
struct Lowercase {};
struct StripAccents {};
struct Strip { bool left = true, right = true; };
struct Prepend { std::string text; };
struct Replace { Pattern pattern; std::string content; };
struct Precompiled {
  std::vector<uint32_t> trie;    // double-array units
  std::string normalized;        // NUL-terminated replacement texts
  // The replacement text of the shortest entry that is a prefix of `key`.
  std::optional<std::string_view> transform(std::string_view key) const;
};
struct BertNorm {
  bool clean_text = true, handle_chinese_chars = true, lowercase = true;
  std::optional<bool> strip_accents;
};
using NormStep = std::variant<UnicodeNorm, Lowercase, StripAccents, Strip, Prepend, Replace,
                              Precompiled, BertNorm>;

// Applies the steps in order. `start_kept`, when given, is cleared when a
// step removes the first character of the text (the result then no longer
// begins where the original did).
std::string normalize(const std::vector<NormStep>& steps, std::string text,
                      bool* start_kept = nullptr);

// ---- pre-tokenizers --------------------------------------------------------

enum class SplitBehavior { kRemoved, kIsolated, kMergedWithPrevious, kMergedWithNext, kContiguous };
enum class PrependScheme { kAlways, kNever, kFirst };

struct ByteLevelPre { bool add_prefix_space = true; bool use_regex = true; };
struct SplitPre { Pattern pattern; SplitBehavior behavior; bool invert = false; };
struct MetaspacePre { std::string replacement = "\xE2\x96\x81"; PrependScheme scheme; bool split = true; };
struct WhitespacePre {};
struct WhitespaceSplitPre {};
struct DigitsPre { bool individual = false; };
struct PunctuationPre { SplitBehavior behavior = SplitBehavior::kIsolated; };
struct BertPre {};
struct CharDelimiterPre { char32_t delimiter; };
using PreStep = std::variant<ByteLevelPre, SplitPre, MetaspacePre, WhitespacePre,
                             WhitespaceSplitPre, DigitsPre, PunctuationPre, BertPre,
                             CharDelimiterPre>;

// A piece of text on its way through the pre-tokenizers; `first` marks the
// piece that begins the encoded text.
struct Split {
  std::string text;
  bool first = false;
};

void pre_tokenize(const std::vector<PreStep>& steps, std::vector<Split>& splits);

// The printable character that stands for each byte in byte-level vocabularies.
const std::string& byte_char(uint8_t b);
// The byte a byte-level character stands for, or -1.
int char_byte(char32_t c);

// ---- models ----------------------------------------------------------------

struct BpeModel {
  Vocab vocab;
  MergeTable merges;
  std::optional<std::string> unk_token;
  std::string continuing_subword_prefix;
  std::string end_of_word_suffix;
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;
  uint32_t byte_ids[256];  // ids of "<0xXX>", UINT32_MAX where missing; set with byte_fallback
};

struct UnigramModel {
  Vocab vocab;
  std::vector<double> scores;
  std::optional<uint32_t> unk_id;
  bool byte_fallback = false;
  double min_score = 0;
  // Trie of the pieces over bytes: node -> (byte -> child), piece id at node.
  struct Node {
    std::vector<std::pair<uint8_t, uint32_t>> children;
    int64_t id = -1;
  };
  std::vector<Node> trie;
  uint32_t byte_ids[256];  // ids of "<0xXX>", UINT32_MAX where missing; set with byte_fallback
};

struct WordPieceModel {
  Vocab vocab;
  std::string unk_token;
  std::string prefix = "##";
  size_t max_chars = 100;
};

struct WordLevelModel {
  Vocab vocab;
  std::string unk_token;
};

using Model = std::variant<BpeModel, UnigramModel, WordPieceModel, WordLevelModel>;

const Vocab& model_vocab(const Model& m);
// Appends the ids of one pre-tokenized piece.
Result<void> tokenize(const Model& m, std::string_view piece, std::vector<uint32_t>& out);

// ---- post-processors -------------------------------------------------------

struct TemplatePiece {
  bool is_sequence;   // $A / $B, else a special token
  bool second;        // $B
  std::vector<uint32_t> ids;  // the special token's ids
};
struct TemplatePost {
  std::vector<TemplatePiece> single, pair;
};
using PostStep = TemplatePost;  // RoBERTa and BERT processors load as templates

// ---- decoders ----------------------------------------------------------------

struct ByteLevelDec {};
struct MetaspaceDec { std::string replacement = "\xE2\x96\x81"; PrependScheme scheme; };
struct ByteFallbackDec {};
struct FuseDec {};
struct StripDec { std::string content; size_t start = 0, stop = 0; };
struct ReplaceDec { Pattern pattern; std::string content; };
struct WordPieceDec { std::string prefix = "##"; bool cleanup = true; };
struct BpeDec { std::string suffix = "</w>"; };
struct CtcDec { std::string pad = "<pad>"; std::string delimiter = "|"; bool cleanup = true; };
using DecStep = std::variant<ByteLevelDec, MetaspaceDec, ByteFallbackDec, FuseDec, StripDec,
                             ReplaceDec, WordPieceDec, BpeDec, CtcDec>;

void decode_chain(const std::vector<DecStep>& steps, std::vector<std::string>& tokens);

// ---- added tokens ------------------------------------------------------------

struct AddedToken {
  std::string content;
  // The text matched and decoded: `content` normalized when `normalized`.
  std::string form;
  uint32_t id;
  bool special = false, lstrip = false, rstrip = false, single_word = false, normalized = false;
};

// Finds added tokens in text: leftmost, longest first.
struct AddedMatcher {
  struct Node {
    std::vector<std::pair<uint8_t, uint32_t>> children;
    int32_t token = -1;  // index into the token list
  };
  std::vector<Node> trie{Node{}};
  void add(std::string_view content, int32_t index);
  bool empty() const { return trie.size() == 1; }
};

}  // namespace qiro::tokenizer::detail

namespace qiro::tokenizer {

namespace detail {

enum class TruncationStrategy { kLongestFirst, kOnlyFirst, kOnlySecond };

struct Truncation {
  size_t max_length = 512;
  TruncationStrategy strategy = TruncationStrategy::kLongestFirst;
  bool left = false;  // drop tokens from the start instead of the end
};

struct Padding {
  std::optional<size_t> fixed;  // else as long as the encoding itself
  size_t multiple_of = 0;
  uint32_t pad_id = 0;
  bool left = false;
};

}  // namespace detail

struct Pipeline {
  std::vector<detail::AddedToken> added;
  std::unordered_map<std::string, uint32_t> added_ids;
  std::unordered_map<uint32_t, size_t> added_by_id;  // id -> index in `added`
  detail::AddedMatcher raw_matcher, normalized_matcher;
  std::vector<detail::NormStep> normalizer;
  std::vector<detail::PreStep> pre_tokenizer;
  detail::Model model;
  std::vector<detail::PostStep> post;
  std::vector<detail::DecStep> decoder;
  bool has_decoder = false;
  std::optional<detail::Truncation> truncation;
  std::optional<detail::Padding> padding;
};

}  // namespace qiro::tokenizer
