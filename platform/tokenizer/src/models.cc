/*
 * Turns one piece of text into vocabulary ids with the algorithm of the Model alternative at hand.
 * tokenize() visits the variant and passes the piece on to that alternative's function, which
 * appends to `out` without clearing it, so ids of successive pieces collect in one vector. The
 * models are only read; working state lives in locals. An error comes back when an unknown token
 * is needed but cannot be resolved, and by then the Unigram path may already have appended ids,
 * while the others append nothing on failure.
 */
#include <cmath>
#include <limits>
#include <queue>

#include <fmt/format.h>

#include "components.h"

namespace qiro::tokenizer::detail {

// Needs a `vocab` member in each alternative; the reference is valid only as long as `m` keeps its
// current alternative.
const Vocab& model_vocab(const Model& m) {
  return std::visit([](const auto& x) -> const Vocab& { return x.vocab; }, m);
}

namespace {

TokenizerError unk_missing(std::string_view unk) {
  return TokenizerError{fmt::format("Unk token `{}` not found in the vocabulary", unk)};
}

// UINT32_MAX marks a byte without a token. Checking all bytes before any is emitted keeps a
// character from being half written as byte tokens.
bool has_all_bytes(const uint32_t (&ids)[256], std::string_view bytes) {
  for (char c : bytes) {
    if (ids[static_cast<uint8_t>(c)] == UINT32_MAX) return false;
  }
  return true;
}

// ---- BPE --------------------------------------------------------------------

struct Symbol {
  uint32_t id;
  // Indices into the symbol vector, with -1 for no neighbour. The first symbol gets prev = 0 - 1 =
  // -1 by itself; the last one's next is patched after the loop.
  int32_t prev, next;
  // Merged-away symbols stay in the vector, flagged dead, so indices held by the queue and the
  // links remain valid.
  bool alive = true;
};

Result<void> bpe_tokenize(const BpeModel& m, std::string_view piece, std::vector<uint32_t>& out) {
  if (piece.empty()) return {};
  // A piece that is itself an entry is emitted whole; otherwise it goes through the merges as
  // usual.
  if (m.ignore_merges) {
    if (auto id = m.vocab.find(piece)) {
      out.push_back(*id);
      return {};
    }
  }
  std::vector<Symbol> syms;
  syms.reserve(piece.size());
  bool last_unk = false;
  std::string key;
  size_t pos = 0;
  auto push = [&](uint32_t id) {
    int32_t n = static_cast<int32_t>(syms.size());
    syms.push_back(Symbol{id, n - 1, n + 1});
  };
  while (pos < piece.size()) {
    size_t b = pos;
    next_char(piece, pos);
    std::string_view ch = piece.substr(b, pos - b);
    bool is_first = b == 0, is_last = pos == piece.size();
    const std::string_view* lookup = &ch;
    std::string_view composed;
    // With prefix "##" and suffix "</w>", the piece "ab" looks up "a" and then "##b</w>". A
    // one-character piece is first and last at once and gets only the suffix.
    if ((!is_first && !m.continuing_subword_prefix.empty()) ||
        (is_last && !m.end_of_word_suffix.empty())) {
      key.clear();
      if (!is_first) key += m.continuing_subword_prefix;
      key += ch;
      if (is_last) key += m.end_of_word_suffix;
      composed = key;
      lookup = &composed;
    }
    if (auto id = m.vocab.find(*lookup)) {
      push(*id);
      last_unk = false;
      continue;
    }
    // The fallback goes by the bare character's bytes, without prefix or suffix, and each byte
    // becomes a symbol that can take part in merges.
    if (m.byte_fallback && has_all_bytes(m.byte_ids, ch)) {
      for (char c : ch) push(m.byte_ids[static_cast<uint8_t>(c)]);
      last_unk = false;
      continue;
    }
    // Without an unknown token the character is dropped.
    if (!m.unk_token) continue;
    auto unk = m.vocab.find(*m.unk_token);
    if (!unk) return std::unexpected(unk_missing(*m.unk_token));
    if (m.fuse_unk && last_unk) continue;
    push(*unk);
    last_unk = true;
  }
  // Nothing is left when each character was dropped; back() needs at least one symbol.
  if (syms.empty()) return {};
  syms.back().next = -1;

  // Merge the lowest-ranked adjacent pair, leftmost first, until none is left.
  struct Candidate {
    uint32_t rank;
    int32_t left;
    uint32_t left_id, right_id;
    bool operator>(const Candidate& o) const {
      // A merge keeps the left symbol's slot, so indices still rise along the list and the smaller
      // index is the leftmost pair.
      return rank != o.rank ? rank > o.rank : left > o.left;
    }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> queue;
  auto consider = [&](int32_t left) {
    if (left < 0) return;
    int32_t right = syms[left].next;
    if (right < 0) return;
    if (const MergeTable::Merge* merge = m.merges.find(syms[left].id, syms[right].id))
      queue.push(Candidate{merge->rank, left, syms[left].id, syms[right].id});
  };
  if (!m.merges.empty()) {
    for (int32_t i = 0; i + 1 < static_cast<int32_t>(syms.size()); ++i) consider(i);
  }
  while (!queue.empty()) {
    Candidate c = queue.top();
    queue.pop();
    Symbol& left = syms[c.left];
    // Queue entries are not withdrawn when a neighbour merges, so a popped one may be stale and is
    // checked against the ids it was made for. With merges "ab" (rank 0) and "bc" (rank 1) on
    // "abc", merging "ab" kills symbol 1, and the later "bc" entry is skipped here.
    if (!left.alive || left.id != c.left_id || left.next < 0) continue;
    Symbol& right = syms[left.next];
    if (right.id != c.right_id) continue;
    // The lookup succeeds because both ids equal those `consider` found in the same table.
    left.id = m.merges.find(left.id, right.id)->id;
    right.alive = false;
    left.next = right.next;
    if (right.next >= 0) syms[right.next].prev = c.left;
    // Only the pairs on either side of the merged symbol are new.
    consider(left.prev);
    consider(c.left);
  }
  // Symbol 0 is never the right half of a merge, so it is alive and heads the list.
  for (int32_t i = 0; i >= 0; i = syms[i].next) out.push_back(syms[i].id);
  return {};
}

// ---- Unigram ---------------------------------------------------------------

Result<void> unigram_tokenize(const UnigramModel& m, std::string_view piece,
                              std::vector<uint32_t>& out) {
  if (piece.empty()) return {};
  // Ten below min_score, so an unknown character costs more than a piece scored min_score.
  const double unk_score = m.min_score - 10.0;
  const size_t n = piece.size();
  // best[i] describes the best segmentation of the first i bytes: its total score, and the start
  // and id of its last piece.
  struct Best {
    double score = -std::numeric_limits<double>::infinity();
    size_t start = 0;
    int64_t id = -1;  // -1: unknown character
    bool reached = false;
  };
  std::vector<Best> best(n + 1);
  best[0].score = 0;
  best[0].reached = true;
  size_t pos = 0;
  while (pos < n) {
    size_t char_end = pos;
    next_char(piece, char_end);
    if (best[pos].reached) {
      double base = best[pos].score;
      bool single_char_covered = false;
      uint32_t node = 0;
      for (size_t i = pos; i < n; ++i) {
        uint8_t c = static_cast<uint8_t>(piece[i]);
        uint32_t child = 0;
        bool found = false;
        for (auto [label, idx] : m.trie[node].children) {
          if (label == c) {
            child = idx;
            found = true;
            break;
          }
        }
        if (!found) break;
        node = child;
        int64_t id = m.trie[node].id;
        // A negative id marks a node that is only a prefix of longer pieces.
        if (id < 0) continue;
        size_t end = i + 1;
        // Pieces must end on character boundaries.
        if (end < n && (static_cast<uint8_t>(piece[end]) & 0xC0) == 0x80) continue;
        double s = base + m.scores[id];
        // The strict comparison keeps the earlier find on a tie, which is the one with the smaller
        // start and so the longer last piece.
        if (!best[end].reached || s > best[end].score) {
          best[end] = Best{s, pos, id, true};
        }
        if (end == char_end) single_char_covered = true;
      }
      // This makes the end of each character reachable, so the walk back from `n` has a complete
      // path to 0.
      if (!single_char_covered) {
        double s = base + unk_score;
        if (!best[char_end].reached || s > best[char_end].score) {
          best[char_end] = Best{s, pos, -1, true};
        }
      }
    }
    pos = char_end;
  }
  // Walk back; consecutive unknown characters form one unknown token.
  std::vector<std::pair<size_t, int64_t>> rev;  // (start, id)
  size_t end = n;
  while (end > 0) {
    const Best& b = best[end];
    if (b.id < 0 && !rev.empty() && rev.back().second < 0) {
      rev.back().first = b.start;
    } else {
      rev.emplace_back(b.start, b.id);
    }
    end = b.start;
  }
  // `rev` runs from the end of the piece to its start, so each token stops where the previously
  // visited one starts: n = 5 with starts 3, 0 gives spans (3,5), (0,3).
  size_t stop = n;
  std::vector<std::pair<size_t, size_t>> spans;
  for (auto& [start, id] : rev) {
    spans.emplace_back(start, stop);
    stop = start;
  }
  for (size_t k = rev.size(); k-- > 0;) {
    int64_t id = rev[k].second;
    if (id >= 0) {
      out.push_back(static_cast<uint32_t>(id));
      continue;
    }
    auto [s, e] = spans[k];
    // Applies to the whole fused run: a single byte without a token turns all of it into one
    // unk_id.
    if (m.byte_fallback && has_all_bytes(m.byte_ids, piece.substr(s, e - s))) {
      for (size_t i = s; i < e; ++i) out.push_back(m.byte_ids[static_cast<uint8_t>(piece[i])]);
      continue;
    }
    if (!m.unk_id) return std::unexpected(TokenizerError{"Encountered an unknown token but `unk_id` is missing"});
    out.push_back(*m.unk_id);
  }
  return {};
}

// ---- WordPiece and WordLevel ---------------------------------------------------

Result<void> wordpiece_tokenize(const WordPieceModel& m, std::string_view piece,
                                std::vector<uint32_t>& out) {
  size_t chars = 0;
  for (size_t pos = 0; pos < piece.size();) {
    next_char(piece, pos);
    ++chars;
  }
  auto unk = [&]() -> Result<void> {
    auto id = m.vocab.find(m.unk_token);
    if (!id) return std::unexpected(unk_missing(m.unk_token));
    out.push_back(*id);
    return {};
  };
  if (chars > m.max_chars) return unk();
  // Collected apart from `out`, because a failure further on replaces the whole piece with one
  // unknown token.
  std::vector<uint32_t> ids;
  size_t start = 0;
  std::string key;
  while (start < piece.size()) {
    // Longest vocabulary entry starting at `start`, shrinking by characters.
    size_t end = piece.size();
    std::optional<uint32_t> found;
    while (end > start) {
      key.clear();
      if (start > 0) key += m.prefix;
      key.append(piece.substr(start, end - start));
      if (auto id = m.vocab.find(key)) {
        found = id;
        break;
      }
      // Steps back one byte, then over continuation bytes, so `end` lands on a character start.
      // Decrementing first also keeps piece[end] in range.
      --end;
      while (end > start && (static_cast<uint8_t>(piece[end]) & 0xC0) == 0x80) --end;
    }
    if (!found) return unk();
    ids.push_back(*found);
    start = end;
  }
  out.insert(out.end(), ids.begin(), ids.end());
  return {};
}

// The whole piece is either an entry or the unknown token; nothing is split.
Result<void> wordlevel_tokenize(const WordLevelModel& m, std::string_view piece,
                                std::vector<uint32_t>& out) {
  if (auto id = m.vocab.find(piece)) {
    out.push_back(*id);
    return {};
  }
  auto id = m.vocab.find(m.unk_token);
  if (!id) return std::unexpected(unk_missing(m.unk_token));
  out.push_back(*id);
  return {};
}

}  // namespace

Result<void> tokenize(const Model& m, std::string_view piece, std::vector<uint32_t>& out) {
  return std::visit(
      [&](const auto& x) -> Result<void> {
        using T = std::decay_t<decltype(x)>;
        // The last branch only accepts what converts to WordLevelModel, so a newly added model
        // type needs its own branch to compile.
        if constexpr (std::is_same_v<T, BpeModel>) return bpe_tokenize(x, piece, out);
        else if constexpr (std::is_same_v<T, UnigramModel>) return unigram_tokenize(x, piece, out);
        else if constexpr (std::is_same_v<T, WordPieceModel>) return wordpiece_tokenize(x, piece, out);
        else return wordlevel_tokenize(x, piece, out);
      },
      m);
}

}  // namespace qiro::tokenizer::detail
