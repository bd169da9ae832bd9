/*
 * Cuts text into the pieces that the model tokenizes one by one. pre_tokenize() runs the steps in
 * order, and apply() builds a fresh list from the current one, so each step sees the pieces its
 * predecessor left. Where a step cuts, it collects byte ranges from a regex, a pattern or a
 * character test and leaves the cutting to split_at(). The `first` flag of a Split travels along
 * to mark the piece at the very start of the text, which the metaspace step's kFirst scheme
 * depends on. The byte table behind the byte-level step also serves byte_char() and char_byte().
 */
#include <array>

#include "components.h"

namespace qiro::tokenizer::detail {

namespace {

using Ranges = std::vector<std::pair<size_t, size_t>>;

// Cuts `piece` at the given matches (sorted, non-overlapping) and appends the
// resulting pieces to `out` according to `behavior`.
void split_at(const Split& piece, const Ranges& matches, SplitBehavior behavior, bool invert,
              std::vector<Split>& out) {
  const std::string& text = piece.text;
  struct Part {
    size_t b, e;
    bool match;
  };
  // Matches and the gaps between them, covering the text in order. `invert` swaps which of the two
  // counts as a match: for "a-b" matched at "-", kRemoved leaves "a" and "b", but inverted it
  // leaves "-".
  std::vector<Part> parts;
  size_t last = 0;
  for (auto [b, e] : matches) {
    if (b > last) parts.push_back({last, b, invert});
    parts.push_back({b, e, !invert});
    last = e;
  }
  if (last < text.size()) parts.push_back({last, text.size(), invert});

  std::vector<std::pair<size_t, size_t>> kept;
  switch (behavior) {
    case SplitBehavior::kRemoved:
      for (const Part& p : parts)
        if (!p.match) kept.emplace_back(p.b, p.e);
      break;
    case SplitBehavior::kIsolated:
      for (const Part& p : parts) kept.emplace_back(p.b, p.e);
      break;
    // A run of adjacent matches becomes one piece: "12ab" with digit matches gives "12", "ab".
    case SplitBehavior::kContiguous: {
      bool prev_match = false;
      for (const Part& p : parts) {
        if (p.match && prev_match && !kept.empty()) {
          kept.back().second = p.e;
        } else {
          kept.emplace_back(p.b, p.e);
        }
        prev_match = p.match;
      }
      break;
    }
    // Only the first match of a run joins the text before it: "a--b" with "-" gives "a-", "-",
    // "b".
    case SplitBehavior::kMergedWithPrevious: {
      bool prev_match = false;
      for (const Part& p : parts) {
        if (p.match && !prev_match && !kept.empty()) {
          kept.back().second = p.e;
        } else {
          kept.emplace_back(p.b, p.e);
        }
        prev_match = p.match;
      }
      break;
    }
    // The mirror image, built from the end backwards and then reversed: "a--b" gives "a", "-",
    // "-b".
    case SplitBehavior::kMergedWithNext: {
      bool prev_match = false;
      std::vector<std::pair<size_t, size_t>> rev;
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->match && !prev_match && !rev.empty()) {
          rev.back().first = it->b;
        } else {
          rev.emplace_back(it->b, it->e);
        }
        prev_match = it->match;
      }
      kept.assign(rev.rbegin(), rev.rend());
      break;
    }
  }
  bool first = piece.first;
  // Only a piece that begins at byte 0 inherits `first`. If the leading part was removed, none
  // does: " a" split on whitespace yields "a" with `first` false.
  for (auto [b, e] : kept) {
    if (b == e) continue;
    out.push_back(Split{text.substr(b, e - b), first && b == 0});
  }
}

// Matches of single characters for which `pred` holds.
template <typename Pred>
void char_matches(std::string_view text, Pred pred, Ranges& out) {
  out.clear();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t b = pos;
    char32_t c = next_char(text, pos);
    if (pred(c)) out.emplace_back(b, pos);
  }
}

// Compiled once, on first use. The order of alternatives matters: contractions come before words,
// and `\s+(?!\S)` leaves the last space of a run to the following word, so "a  b" gives "a", " ",
// " b".
const Regex& gpt2_regex() {
  static const Regex re = *Regex::compile(
      R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
  return re;
}

// Matches a run of word characters or a run of characters that are neither word nor whitespace:
// "Hi!! yo" gives "Hi", "!!", "yo".
const Regex& whitespace_regex() {
  // Word characters as Unicode defines them (letters and other alphabetic
  // characters, marks, decimal digits, connectors and the joiners).
  static const Regex re = *Regex::compile(
      R"([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}]+)"
      R"(|[^\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}\p{White_Space}]+)");
  return re;
}

// One-to-one mapping between the 256 byte values and printable characters. Bytes in the kept
// ranges stand for the code point of the same value; the rest take 256, 257 and so on in byte
// order. The space, byte 32, follows 32 other remapped bytes and becomes 256 + 32 = U+0120.
struct ByteTable {
  std::array<std::string, 256> chars;
  std::unordered_map<char32_t, uint8_t> bytes;
  ByteTable() {
    int n = 0;
    for (int b = 0; b < 256; ++b) {
      bool keep = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      char32_t c = keep ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
      append_utf8(chars[b], c);
      bytes[c] = static_cast<uint8_t>(b);
    }
  }
};

const ByteTable& byte_table() {
  static const ByteTable table;
  return table;
}

// The ASCII ranges include symbols such as "$", "+" and "~", which Unicode does not class as
// punctuation.
bool is_bert_punctuation(char32_t c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
      (c >= 123 && c <= 126))
    return true;
  return is_punctuation(c);
}

void apply(const PreStep& step, std::vector<Split>& splits) {
  std::vector<Split> out;
  out.reserve(splits.size());
  Ranges matches;
  for (Split& piece : splits) {
    std::visit(
        [&](const auto& s) {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, ByteLevelPre>) {
            std::vector<Split> parts;
            // Done before matching, so the ranges refer to the text with the space. It applies to
            // each piece, not just the first.
            if (s.add_prefix_space && !piece.text.empty() && piece.text[0] != ' ')
              piece.text.insert(0, 1, ' ');
            if (s.use_regex) {
              gpt2_regex().find_all(piece.text, matches);
              split_at(piece, matches, SplitBehavior::kIsolated, false, parts);
            } else {
              parts.push_back(std::move(piece));
            }
            // Bytes are mapped only after splitting, because the regex has to see the real
            // characters.
            const ByteTable& table = byte_table();
            for (Split& p : parts) {
              std::string mapped;
              // Table characters all lie below U+0800 and so take at most two bytes in UTF-8.
              mapped.reserve(p.text.size() * 2);
              for (char c : p.text) mapped += table.chars[static_cast<uint8_t>(c)];
              out.push_back(Split{std::move(mapped), p.first});
            }
          } else if constexpr (std::is_same_v<T, SplitPre>) {
            s.pattern.find(piece.text, matches);
            split_at(piece, matches, s.behavior, s.invert, out);
          } else if constexpr (std::is_same_v<T, MetaspacePre>) {
            std::string text;
            text.reserve(piece.text.size() + 3);
            for (char c : piece.text) {
              if (c == ' ')
                text += s.replacement;
              else
                text += c;
            }
            bool prepend = s.scheme == PrependScheme::kAlways ||
                           (s.scheme == PrependScheme::kFirst && piece.first);
            // Text that began with a space already starts with the replacement and gets no second
            // one.
            if (prepend && !text.starts_with(s.replacement)) text.insert(0, s.replacement);
            Split whole{std::move(text), piece.first};
            if (s.split) {
              // A literal pattern keeps the replacement from being read as regex syntax.
              // kMergedWithNext then leaves the marker at the head of its word: with "_", "_a_b"
              // gives "_a", "_b".
              Pattern p;
              p.literal = s.replacement;
              p.find(whole.text, matches);
              split_at(whole, matches, SplitBehavior::kMergedWithNext, false, out);
            } else if (!whole.text.empty()) {
              out.push_back(std::move(whole));
            }
          } else if constexpr (std::is_same_v<T, WhitespacePre>) {
            whitespace_regex().find_all(piece.text, matches);
            // Inverted, so the matches are kept and the whitespace between them is removed.
            split_at(piece, matches, SplitBehavior::kRemoved, true, out);
          } else if constexpr (std::is_same_v<T, WhitespaceSplitPre>) {
            char_matches(piece.text, is_whitespace, matches);
            split_at(piece, matches, SplitBehavior::kRemoved, false, out);
          } else if constexpr (std::is_same_v<T, DigitsPre>) {
            char_matches(piece.text, is_numeric, matches);
            // "12" becomes "1", "2" when individual, and stays "12" otherwise.
            split_at(piece, matches,
                     s.individual ? SplitBehavior::kIsolated : SplitBehavior::kContiguous, false,
                     out);
          } else if constexpr (std::is_same_v<T, PunctuationPre>) {
            char_matches(piece.text, is_bert_punctuation, matches);
            split_at(piece, matches, s.behavior, false, out);
          } else if constexpr (std::is_same_v<T, BertPre>) {
            // Whitespace is dropped in a first pass; punctuation is then isolated within each
            // word, so "a, b" gives "a", ",", "b".
            std::vector<Split> words;
            char_matches(piece.text, is_whitespace, matches);
            split_at(piece, matches, SplitBehavior::kRemoved, false, words);
            for (const Split& w : words) {
              char_matches(w.text, is_bert_punctuation, matches);
              split_at(w, matches, SplitBehavior::kIsolated, false, out);
            }
          } else {
            char32_t d = s.delimiter;
            char_matches(piece.text, [d](char32_t c) { return c == d; }, matches);
            split_at(piece, matches, SplitBehavior::kRemoved, false, out);
          }
        },
        step);
  }
  // Replaces the list only after the last piece, since the loop works on references into the old
  // one.
  splits = std::move(out);
}

}  // namespace

// The reference points into a static table and stays valid for the rest of the program.
const std::string& byte_char(uint8_t b) { return byte_table().chars[b]; }

// Inverse of byte_char(); -1 for a character that stands for no byte.
int char_byte(char32_t c) {
  const auto& bytes = byte_table().bytes;
  auto it = bytes.find(c);
  return it == bytes.end() ? -1 : it->second;
}

void pre_tokenize(const std::vector<PreStep>& steps, std::vector<Split>& splits) {
  for (const PreStep& step : steps) apply(step, splits);
}

}  // namespace qiro::tokenizer::detail
