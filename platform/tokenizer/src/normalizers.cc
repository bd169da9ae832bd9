/*
 * Rewrites text through a configured list of steps before it is split and tokenized. normalize()
 * feeds each step the output of the one before, so their order matters, and dispatches on the
 * step's type to a helper that returns a new string. Before a step runs, removes_start() can
 * predict from the step's input whether the first character will be dropped, which is how the
 * caller learns if the start of the text survived. Pattern::find and Precompiled::transform are
 * the matching primitives beneath the replace and precompiled steps.
 */
#include <cstring>

#include "components.h"

namespace qiro::tokenizer::detail {

// A regex takes precedence over the literal, and `out` is overwritten either way. Literal matches
// do not overlap: "aa" in "aaa" gives only (0,2).
void Pattern::find(std::string_view text, std::vector<std::pair<size_t, size_t>>& out) const {
  if (regex) {
    regex->find_all(text, out);
    return;
  }
  out.clear();
  // An empty literal would match everywhere without advancing `pos`, and the loop would not end.
  if (literal.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(literal, pos)) != std::string_view::npos) {
    out.emplace_back(pos, pos + literal.size());
    pos += literal.size();
  }
}

namespace {

// Units of the double-array trie: label in bits 0-7 (bit 31 set on leaves),
// has-leaf in bit 8, offset in bits 10-30 shifted by 8 more when bit 9 is set.
uint32_t unit_offset(uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }
bool unit_has_leaf(uint32_t u) { return (u >> 8) & 1; }
uint32_t unit_value(uint32_t u) { return u & 0x7FFFFFFF; }
// Keeping bit 31 makes a leaf unit compare unequal to any byte.
uint32_t unit_label(uint32_t u) { return u & (0x80000000u | 0xFF); }

}  // namespace

// nullopt means no mapping, whereas an empty view means the text maps to nothing and is deleted.
// The view points into `normalized` and must not outlive it.
std::optional<std::string_view> Precompiled::transform(std::string_view key) const {
  if (trie.empty()) return std::nullopt;
  // The first (shortest) key that is a prefix of `key` decides.
  size_t node = unit_offset(trie[0]);
  for (size_t i = 0; i < key.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(key[i]);
    // Label 0 is the slot of the leaf itself, so a NUL in the text cannot be followed as a label.
    if (c == 0) break;
    node ^= c;
    if (node >= trie.size()) return std::nullopt;
    uint32_t unit = trie[node];
    if (unit_label(unit) != c) return std::nullopt;
    // Now `node` is the base of the unit's children; the leaf, with label 0, sits at the base
    // itself.
    node ^= unit_offset(unit);
    if (unit_has_leaf(unit)) {
      if (node >= trie.size()) return std::nullopt;
      uint32_t value = unit_value(trie[node]);
      if (value >= normalized.size()) return std::nullopt;
      const char* s = normalized.data() + value;
      // Entries end at a NUL; the bound stops the scan at the end of the buffer if the last one
      // has none.
      size_t len = strnlen(s, normalized.size() - value);
      return std::string_view(s, len);
    }
  }
  return std::nullopt;
}

namespace {

std::string apply_precompiled(const Precompiled& p, const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::basic_string<uint32_t> ends;
  grapheme_ends(text, ends);
  size_t start = 0;
  for (uint32_t end : ends) {
    std::string_view g(text.data() + start, end - start);
    start = end;
    // A short cluster is tried whole first. transform() accepts a key that is a mere prefix, so a
    // hit replaces the entire cluster, including characters after the matched key. Longer clusters
    // and misses go character by character.
    if (g.size() < 6) {
      if (auto t = p.transform(g)) {
        out.append(*t);
        continue;
      }
    }
    size_t pos = 0;
    while (pos < g.size()) {
      size_t b = pos;
      next_char(g, pos);
      std::string_view ch = g.substr(b, pos - b);
      if (auto t = p.transform(ch)) {
        out.append(*t);
      } else {
        out.append(ch);
      }
    }
  }
  return out;
}

std::string apply_strip(const Strip& s, const std::string& text) {
  size_t begin = 0, end = text.size();
  if (s.left) {
    while (begin < end) {
      size_t pos = begin;
      if (!is_whitespace(next_char(text, pos))) break;
      begin = pos;
    }
  }
  if (s.right) {
    while (end > begin) {
      // Finds the last character's first byte: for the three-byte U+3000, `b` moves from end - 1
      // to end - 3.
      size_t b = end - 1;
      while (b > begin && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
      size_t pos = b;
      if (!is_whitespace(next_char(text, pos))) break;
      end = b;
    }
  }
  return text.substr(begin, end - begin);
}

// Drops the characters `is_accent` accepts: StripAccents drops every mark,
// BERT only the non-spacing ones.
std::string apply_strip_accents(const std::string& text, bool (*is_accent)(char32_t)) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t b = pos;
    char32_t c = next_char(text, pos);
    if (!is_accent(c)) out.append(text, b, pos - b);
  }
  return out;
}

std::string apply_replace(const Replace& r, const std::string& text) {
  std::vector<std::pair<size_t, size_t>> matches;
  r.pattern.find(text, matches);
  if (matches.empty()) return text;
  std::string out;
  // Relies on matches being sorted and non-overlapping; the text between them is copied unchanged.
  size_t last = 0;
  for (auto [b, e] : matches) {
    out.append(text, last, b - last);
    out += r.content;
    last = e;
  }
  out.append(text, last, std::string::npos);
  return out;
}

std::string apply_bert(const BertNorm& n, std::string text) {
  std::string out;
  if (n.clean_text || n.handle_chinese_chars) {
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
      size_t b = pos;
      char32_t c = next_char(text, pos);
      if (n.clean_text) {
        // Tested before whitespace, so a character that both tests accept is dropped and not
        // turned into a space.
        if (c == 0 || c == kReplacement || is_control(c)) continue;
        if (is_whitespace(c)) {
          out += ' ';
          continue;
        }
      }
      if (n.handle_chinese_chars && is_cjk(c)) {
        // Spaces on both sides let a later whitespace split make each such character a word of its
        // own.
        out += ' ';
        out.append(text, b, pos - b);
        out += ' ';
        continue;
      }
      out.append(text, b, pos - b);
    }
    text = std::move(out);
  }
  // When unset, accent stripping follows `lowercase`.
  bool strip = n.strip_accents.value_or(n.lowercase);
  // Decomposition must come first: U+00E9 is a single letter, but in NFD it is "e" plus U+0301,
  // and only that mark can be dropped. The text is not recomposed afterwards.
  if (strip) text = apply_strip_accents(normalize(text, NormalForm::kNfd), is_nonspacing_mark);
  if (n.lowercase) text = to_lower(text);
  return text;
}

// Whether `step` drops the first character of `text`.
bool removes_start(const NormStep& step, const std::string& text) {
  // Expects non-empty text, as it stands before the step runs. The answers mirror the apply_
  // helpers and have to change along with them.
  size_t pos = 0;
  char32_t c = next_char(text, pos);
  std::string_view first(text.data(), pos);
  if (auto* s = std::get_if<Strip>(&step)) return s->left && is_whitespace(c);
  if (std::holds_alternative<StripAccents>(step)) return is_combining_mark(c);
  if (auto* r = std::get_if<Replace>(&step)) {
    // With replacement content, something still stands where the first character was.
    if (!r->content.empty()) return false;
    std::vector<std::pair<size_t, size_t>> m;
    r->pattern.find(text, m);
    return !m.empty() && m[0].first == 0;
  }
  if (auto* p = std::get_if<Precompiled>(&step)) {
    auto t = p->transform(first);
    return t && t->empty();
  }
  if (auto* b = std::get_if<BertNorm>(&step)) {
    // Same order of tests as apply_bert: cleaning, then ideographs, then accents.
    if (b->clean_text && (c == 0 || c == kReplacement || is_control(c))) return true;
    if (b->handle_chinese_chars && is_cjk(c)) return false;
    if (!b->strip_accents.value_or(b->lowercase)) return false;
    // Accent stripping drops the first character when all of its canonical
    // decomposition is non-spacing marks.
    std::string nfd = normalize(first, NormalForm::kNfd);
    size_t pos = 0;
    while (pos < nfd.size()) {
      if (!is_nonspacing_mark(next_char(nfd, pos))) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

// `start_kept` may be null. It is only ever changed from true to false, so the caller sets it to
// true beforehand; once it is false the check is skipped for the remaining steps.
std::string normalize(const std::vector<NormStep>& steps, std::string text, bool* start_kept) {
  for (const NormStep& step : steps) {
    if (start_kept && *start_kept && !text.empty() && removes_start(step, text)) *start_kept = false;
    text = std::visit(
        [&](const auto& s) -> std::string {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, UnicodeNorm>) {
            return normalize(text, s.form);
          } else if constexpr (std::is_same_v<T, Lowercase>) {
            return to_lower(text);
          } else if constexpr (std::is_same_v<T, StripAccents>) {
            return apply_strip_accents(text, is_combining_mark);
          } else if constexpr (std::is_same_v<T, Strip>) {
            return apply_strip(s, text);
          } else if constexpr (std::is_same_v<T, Prepend>) {
            // Empty text stays empty and gets no prefix.
            return text.empty() ? text : s.text + text;
          } else if constexpr (std::is_same_v<T, Replace>) {
            return apply_replace(s, text);
          } else if constexpr (std::is_same_v<T, Precompiled>) {
            return apply_precompiled(s, text);
          } else {
            return apply_bert(s, std::move(text));
          }
        },
        step);
  }
  return text;
}

}  // namespace qiro::tokenizer::detail
