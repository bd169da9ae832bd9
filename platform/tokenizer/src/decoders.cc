/*
 * Turns a list of token texts back into readable text by running a chain of steps over one shared
 * vector of strings. decode_chain visits the steps in order and passes that vector to the helper
 * for the step's type, which edits it in place, so a step sees what the one before it left. Some
 * helpers keep one string per token, while others join the list or drop entries, which makes the
 * order of steps part of the result.
 */
#include "components.h"

namespace qiro::tokenizer::detail {

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern is found at any position, so the loop below would not end without this
  // return.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Resumes after the inserted text, so a replacement that contains the pattern is not matched
    // again. Removing "ab" from "aabb" therefore leaves "ab", because the search goes on from the
    // second character.
    pos += to.size();
  }
}

// The English clean-up of tokenization artefacts that WordPiece-style
// decoders apply.
void cleanup(std::string& s) {
  replace_all(s, " .", ".");
  replace_all(s, " ?", "?");
  replace_all(s, " !", "!");
  replace_all(s, " ,", ",");
  replace_all(s, " ' ", "'");
  replace_all(s, " n't", "n't");
  replace_all(s, " 'm", "'m");
  replace_all(s, " do not", " don't");
  replace_all(s, " 's", "'s");
  replace_all(s, " 've", "'ve");
  replace_all(s, " 're", "'re");
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The byte of a "<0xXX>" token, or -1.
int fallback_byte(std::string_view t) {
  // The length test comes first so that the fixed indexes 3, 4 and 5 exist. "<0x0A>" gives 0 * 16
  // + 10 = 10.
  if (t.size() != 6 || !t.starts_with("<0x") || t[5] != '>') return -1;
  int hi = hex_value(t[3]), lo = hex_value(t[4]);
  if (hi < 0 || lo < 0) return -1;
  return hi * 16 + lo;
}

void byte_level(std::vector<std::string>& tokens) {
  std::string bytes;
  for (const std::string& t : tokens) {
    size_t pos = 0;
    while (pos < t.size()) {
      size_t b = pos;
      char32_t c = next_char(t, pos);
      int byte = char_byte(c);
      if (byte >= 0)
        bytes += static_cast<char>(byte);
      else
        bytes.append(t, b, pos - b);
    }
  }
  // Repair waits until the bytes of all tokens are joined, since one UTF-8 character may be split
  // across tokens. The list ends up with exactly one string, even if it was empty.
  tokens.assign(1, to_valid_utf8(bytes));
}

void byte_fallback(std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  std::string pending;
  size_t pending_count = 0;
  // Ends a run of byte tokens. E2, 96, 81 form one valid character and become one token, while E2,
  // 96 alone become two replacement characters, one per byte.
  auto flush = [&] {
    if (pending_count == 0) return;
    if (is_valid_utf8(pending)) {
      out.push_back(pending);
    } else {
      for (size_t i = 0; i < pending_count; ++i) out.emplace_back("\xEF\xBF\xBD");
    }
    pending.clear();
    pending_count = 0;
  };
  for (std::string& t : tokens) {
    int b = fallback_byte(t);
    if (b >= 0) {
      pending += static_cast<char>(b);
      ++pending_count;
      continue;
    }
    flush();
    out.push_back(std::move(t));
  }
  // A run that reaches the end of the list has no following text token to flush it.
  flush();
  tokens = std::move(out);
}

void strip(const StripDec& s, std::vector<std::string>& tokens) {
  for (std::string& t : tokens) {
    size_t begin = 0, end = t.size();
    const size_t n = s.content.size();
    if (n == 0) continue;
    // The bound on begin and end keeps the two trims from overlapping: "a" with content "a" and
    // one strip at either end becomes empty, not a negative length.
    for (size_t i = 0; i < s.start && begin + n <= end && t.compare(begin, n, s.content) == 0; ++i)
      begin += n;
    for (size_t i = 0; i < s.stop && end >= begin + n && t.compare(end - n, n, s.content) == 0; ++i)
      end -= n;
    t = t.substr(begin, end - begin);
  }
}

void replace(const ReplaceDec& r, std::vector<std::string>& tokens) {
  std::vector<std::pair<size_t, size_t>> matches;
  for (std::string& t : tokens) {
    // The matches vector is reused, so this relies on find leaving just the current token's ranges
    // there, in ascending order.
    r.pattern.find(t, matches);
    if (matches.empty()) continue;
    std::string out;
    size_t last = 0;
    for (auto [b, e] : matches) {
      out.append(t, last, b - last);
      out += r.content;
      last = e;
    }
    out.append(t, last, std::string::npos);
    t = std::move(out);
  }
}

void metaspace(const MetaspaceDec& m, std::vector<std::string>& tokens) {
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string& t = tokens[i];
    replace_all(t, m.replacement, " ");
    // The leading space goes from the first token alone; in later tokens it separates words.
    if (i == 0 && m.scheme != PrependScheme::kNever && !t.empty() && t[0] == ' ') t.erase(0, 1);
  }
}

void wordpiece(const WordPieceDec& w, std::vector<std::string>& tokens) {
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string& t = tokens[i];
    // Tokens "play", "##ing", "now" become "play", "ing", " now" with the prefix "##".
    if (i != 0) {
      if (t.starts_with(w.prefix))
        t.erase(0, w.prefix.size());
      else
        t.insert(0, 1, ' ');
    }
    if (w.cleanup) cleanup(t);
  }
}

void bpe(const BpeDec& d, std::vector<std::string>& tokens) {
  for (size_t i = 0; i < tokens.size(); ++i) {
    // The suffix marks a word end, so it turns into a space except in the last token, where it is
    // removed.
    replace_all(tokens[i], d.suffix, i + 1 == tokens.size() ? "" : " ");
  }
}

void ctc(const CtcDec& d, std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    // Repeats are compared in the input list before pads are dropped, so "a", pad, "a" keeps both
    // letters while "a", "a" keeps one. This is also why the token is copied below rather than
    // moved.
    if (i > 0 && tokens[i] == tokens[i - 1]) continue;
    if (tokens[i] == d.pad) continue;
    std::string t = tokens[i];
    if (d.cleanup) {
      cleanup(t);
      replace_all(t, d.delimiter, " ");
    }
    out.push_back(std::move(t));
  }
  tokens = std::move(out);
}

}  // namespace

void decode_chain(const std::vector<DecStep>& steps, std::vector<std::string>& tokens) {
  for (const DecStep& step : steps) {
    std::visit(
        [&](const auto& s) {
          using T = std::decay_t<decltype(s)>;
          // The last branch takes CtcDec without naming it, so a new step type needs its own
          // branch before it.
          if constexpr (std::is_same_v<T, ByteLevelDec>) byte_level(tokens);
          else if constexpr (std::is_same_v<T, MetaspaceDec>) metaspace(s, tokens);
          else if constexpr (std::is_same_v<T, ByteFallbackDec>) byte_fallback(tokens);
          else if constexpr (std::is_same_v<T, FuseDec>) {
            std::string all;
            for (const std::string& t : tokens) all += t;
            tokens.assign(1, std::move(all));
          } else if constexpr (std::is_same_v<T, StripDec>) strip(s, tokens);
          else if constexpr (std::is_same_v<T, ReplaceDec>) replace(s, tokens);
          else if constexpr (std::is_same_v<T, WordPieceDec>) wordpiece(s, tokens);
          else if constexpr (std::is_same_v<T, BpeDec>) bpe(s, tokens);
          else ctc(s, tokens);
        },
        step);
  }
}

}  // namespace qiro::tokenizer::detail
