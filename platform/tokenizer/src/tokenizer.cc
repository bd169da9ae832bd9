/*
 * Turns text into token ids and ids back into text by running a loaded pipeline. Encoding cuts the
 * text at the added tokens, once before and once after normalising, and sends the stretches
 * between them through the pre-tokenizer and the model. The ids are then truncated, wrapped by the
 * post-processing templates and padded, in that order, so truncation has to reserve room for the
 * ids the templates insert. Decoding and the vocabulary lookups consult both the added tokens and
 * the model's own vocabulary. The pipeline is held through a shared pointer to const and is only
 * read after loading.
 */
#include "qiro/tokenizer/tokenizer.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "components.h"
#include "loader.h"
#include "qiro/base/try.h"

namespace qiro::tokenizer {

using namespace detail;

namespace {

// The character that ends just before byte `pos`, if any.
std::optional<char32_t> char_before(std::string_view s, size_t pos) {
  if (pos == 0) return std::nullopt;
  // Steps back over continuation bytes to the lead byte, which assumes valid UTF-8; encode_text
  // repairs its input before any matching starts.
  size_t b = pos - 1;
  while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
  return next_char(s, b);
}

// Takes `pos` by value because next_char moves its argument, and the caller's offset has to stay
// put.
std::optional<char32_t> char_at(std::string_view s, size_t pos) {
  if (pos >= s.size()) return std::nullopt;
  return next_char(s, pos);
}

// A stretch of text between added tokens, or one added token.
struct Segment {
  // Byte offsets, half-open. For an added token they also cover whitespace taken by lstrip or
  // rstrip.
  size_t begin, end;
  int32_t added = -1;  // index into Pipeline::added
};

// Cuts `text` at the added tokens `matcher` knows, honouring their flags.
void split_added(const Pipeline& p, const AddedMatcher& matcher, std::string_view text,
                 std::vector<Segment>& out) {
  out.clear();
  if (matcher.empty()) {
    if (!text.empty()) out.push_back({0, text.size()});
    return;
  }
  // `emitted` and `pos` part ways when a single_word match is refused: the search moves on, but
  // the refused text still belongs to the next plain segment.
  size_t emitted = 0;  // end of what has been given out
  size_t pos = 0;
  while (pos < text.size()) {
    // Leftmost start, longest token there.
    size_t start = pos, end = 0;
    int32_t token = -1;
    for (; start < text.size(); ++start) {
      uint32_t node = 0;
      for (size_t i = start; i < text.size(); ++i) {
        uint8_t c = static_cast<uint8_t>(text[i]);
        // Node 0 is the root, where each walk begins, so 0 can stand for "no such child".
        uint32_t next = 0;
        for (auto [label, idx] : matcher.trie[node].children) {
          if (label == c) {
            next = idx;
            break;
          }
        }
        if (next == 0) break;
        node = next;
        // The walk goes on after a hit, so a longer token replaces a shorter one. With tokens "ab"
        // and "abc", the text "abcd" ends with `end` at 3.
        if (matcher.trie[node].token >= 0) {
          token = matcher.trie[node].token;
          end = i + 1;
        }
      }
      if (token >= 0) break;
    }
    // No token starts anywhere in the remaining text; the code after the loop gives it out as one
    // plain segment.
    if (token < 0) break;
    const AddedToken& t = p.added[token];
    if (t.single_word) {
      auto before = char_before(text, start);
      auto after = char_at(text, end);
      // A word character touching either side refuses the match: "cat" inside "concat" has 'n'
      // before it. The search resumes after the refused token, not one byte further on.
      if ((before && is_word(*before)) || (after && is_word(*after))) {
        pos = end;
        continue;
      }
    }
    size_t b = start, e = end;
    if (t.lstrip) {
      // Stops at `emitted`, so whitespace already given to an earlier token by its rstrip is not
      // handed out twice.
      while (b > emitted) {
        size_t q = b - 1;
        while (q > emitted && (static_cast<unsigned char>(text[q]) & 0xC0) == 0x80) --q;
        // next_char advances its argument, so it gets a copy and `q` keeps pointing at the start
        // of the character.
        size_t r = q;
        if (!is_whitespace(next_char(text, r))) break;
        b = q;
      }
    }
    if (t.rstrip) {
      while (e < text.size()) {
        size_t r = e;
        if (!is_whitespace(next_char(text, r))) break;
        e = r;
      }
    }
    // The gap before the token is skipped when empty, as with two adjacent tokens.
    if (b > emitted) out.push_back({emitted, b});
    out.push_back({b, e, token});
    emitted = e;
    pos = e;
  }
  if (emitted < text.size()) out.push_back({emitted, text.size()});
}

// How much of a text to tokenise when the encoding will be truncated: the
// words (an added token, or a piece from the pre-tokenizers) from the start,
// or from the end, until the sequence holds `max_length` ids. LongestFirst
// pair truncation compares these lengths, not those of the whole texts, as
// the tokenizers library does; the other strategies see whole texts.
struct Limit {
  size_t max_length;
  bool from_end;
};

// Ids of `input`. With a limit from the start, tokenising stops after the
// word that reaches it; from the end, the whole text is tokenised and the
// words before those that reach it are dropped.
Result<void> encode_text(const Pipeline& p, std::string_view input, std::vector<uint32_t>& ids,
                         std::optional<Limit> limit = std::nullopt) {
  // Backing store for repaired input. `input` becomes a view of it, so it has to live as long as
  // the function runs.
  std::string owned;
  if (!is_valid_utf8(input)) {
    owned = to_valid_utf8(input);
    input = owned;
  }
  // Lengths are measured from here, so ids already in the vector do not count towards the limit.
  const size_t first_id = ids.size();
  std::vector<size_t> word_starts;  // where each word's ids begin (from the end only)
  auto word_done = [&] {
    if (!limit) return false;
    // Which words are the last ones is known only once the whole text is done, so a limit from the
    // end does not stop early.
    if (limit->from_end) return false;
    return ids.size() - first_id >= limit->max_length;
  };
  auto word_start = [&] {
    if (limit && limit->from_end) word_starts.push_back(ids.size());
  };
  std::vector<Segment> raw, inner;
  std::vector<Split> splits;
  // This first pass matches against the text as given; the second, inside the loop, matches a
  // different set of tokens against each normalised stretch.
  split_added(p, p.raw_matcher, input, raw);
  for (const Segment& seg : raw) {
    if (seg.added >= 0) {
      word_start();
      ids.push_back(p.added[seg.added].id);
      if (word_done()) return {};
      continue;
    }
    // Tracks whether a piece still stands at the start of the whole text. It goes to normalize by
    // pointer, so that step can change it, and it is combined with the piece's offset when the
    // Split is built.
    bool start_kept = seg.begin == 0;
    std::string normalized = normalize(
        p.normalizer, std::string(input.substr(seg.begin, seg.end - seg.begin)), &start_kept);
    split_added(p, p.normalized_matcher, normalized, inner);
    for (const Segment& part : inner) {
      if (part.added >= 0) {
        word_start();
        ids.push_back(p.added[part.added].id);
        if (word_done()) return {};
        continue;
      }
      splits.clear();
      splits.push_back(Split{normalized.substr(part.begin, part.end - part.begin),
                             start_kept && part.begin == 0});
      pre_tokenize(p.pre_tokenizer, splits);
      for (const Split& s : splits) {
        word_start();
        if (auto r = tokenize(p.model, s.text, ids); !r) return r;
        if (word_done()) return {};
      }
    }
  }
  // Whole words are dropped here, and truncate makes the exact cut later. With max_length 4, 8 ids
  // and words starting at 0, 3 and 5, the last word leaves 3 ids, too few, while the one at 3
  // leaves 5, so the ids from 3 on are kept.
  if (limit && limit->from_end && ids.size() - first_id > limit->max_length) {
    // The last word whose start leaves at least max_length ids after it.
    size_t keep_from = first_id;
    for (size_t i = word_starts.size(); i-- > 0;) {
      if (ids.size() - word_starts[i] >= limit->max_length) {
        keep_from = word_starts[i];
        break;
      }
    }
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(first_id),
              ids.begin() + static_cast<std::ptrdiff_t>(keep_from));
  }
  return {};
}

// Concatenates the pieces in template order. A piece that refers to the second sequence adds
// nothing when `b` is null.
void apply_template(const std::vector<TemplatePiece>& pieces, const std::vector<uint32_t>& a,
                    const std::vector<uint32_t>* b, std::vector<uint32_t>& out) {
  for (const TemplatePiece& piece : pieces) {
    if (!piece.is_sequence) {
      out.insert(out.end(), piece.ids.begin(), piece.ids.end());
    } else if (!piece.second) {
      out.insert(out.end(), a.begin(), a.end());
    } else if (b) {
      out.insert(out.end(), b->begin(), b->end());
    }
  }
}

// Number of ids the post-processors add around one or two sequences.
size_t added_count(const Pipeline& p, bool pair) {
  size_t n = 0;
  for (const PostStep& step : p.post) {
    for (const TemplatePiece& piece : pair ? step.pair : step.single) {
      if (!piece.is_sequence) n += piece.ids.size();
    }
  }
  return n;
}

// `left` names the side that loses ids: the last `keep` ids survive when it is set, the first
// `keep` otherwise.
void cut(std::vector<uint32_t>& ids, size_t keep, bool left) {
  if (ids.size() <= keep) return;
  if (left)
    ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(keep));
  else
    ids.resize(keep);
}

// Shortens the sequences in place so that their ids plus the `added` ones fit max_length. Ids that
// already fit return before the strategy is looked at, so a missing second sequence is an error
// only when something must be cut.
Result<void> truncate(const Truncation& t, size_t added, std::vector<uint32_t>& a,
                      std::vector<uint32_t>* b) {
  const TokenizerError too_short{
      "Truncation error: Sequence to truncate too short to respect the provided max_length"};
  // Also keeps the unsigned subtraction below from wrapping around.
  if (t.max_length < added) {
    return std::unexpected(TokenizerError{
        "Truncation error: max_length is smaller than the special tokens the template adds"});
  }
  const size_t budget = t.max_length - added;
  const size_t total = a.size() + (b ? b->size() : 0);
  if (total <= budget) return {};
  if (!b) {
    if (t.strategy == TruncationStrategy::kOnlySecond)
      return std::unexpected(TokenizerError{"Truncation error: Second sequence not provided"});
    cut(a, budget, t.left);
    return {};
  }
  switch (t.strategy) {
    case TruncationStrategy::kLongestFirst: {
      // The shorter keeps up to half the budget; the longer takes the rest.
      bool a_longer = a.size() > b->size();
      std::vector<uint32_t>& longer = a_longer ? a : *b;
      std::vector<uint32_t>& shorter = a_longer ? *b : a;
      // A sequence below half the budget stays whole. With a budget of 7 and lengths 8 and 2, the
      // shorter keeps 2 and the longer 5.
      size_t keep_short = std::min(shorter.size(), budget / 2);
      cut(shorter, keep_short, t.left);
      cut(longer, budget - keep_short, t.left);
      break;
    }
    case TruncationStrategy::kOnlyFirst:
      // The uncut sequence must leave room for at least one id of the other, otherwise this is an
      // error and not an empty result.
      if (b->size() >= budget) return std::unexpected(too_short);
      cut(a, budget - b->size(), t.left);
      break;
    case TruncationStrategy::kOnlySecond:
      if (a.size() >= budget) return std::unexpected(too_short);
      cut(*b, budget - a.size(), t.left);
      break;
  }
  return {};
}

// The target is the fixed length, or else the current one, rounded up to the multiple: 10 ids with
// a multiple of 8 grow to 16. Ids beyond the target are left alone; shortening belongs to
// truncate.
void pad(const Padding& p, std::vector<uint32_t>& ids) {
  size_t target = p.fixed.value_or(ids.size());
  if (p.multiple_of > 0 && target % p.multiple_of != 0) target += p.multiple_of - target % p.multiple_of;
  if (ids.size() >= target) return;
  if (p.left)
    ids.insert(ids.begin(), target - ids.size(), p.pad_id);
  else
    ids.resize(target, p.pad_id);
}

Result<std::vector<uint32_t>> encode_impl(const Pipeline& p, std::string_view a,
                                          const std::string_view* b, bool add_special) {
  std::vector<uint32_t> ids_a, ids_b;
  std::optional<Limit> limit;
  if (p.truncation && p.truncation->strategy == TruncationStrategy::kLongestFirst) {
    // Uses the full max_length without taking off the template's ids, so encode_text does not stop
    // short of what truncate could still keep.
    limit = Limit{p.truncation->max_length, p.truncation->left};
  }
  QIRO_TRY_VOID(encode_text(p, a, ids_a, limit));
  if (b) {
    QIRO_TRY_VOID(encode_text(p, *b, ids_b, limit));
  }
  if (p.truncation) {
    size_t added = add_special ? added_count(p, b != nullptr) : 0;
    QIRO_TRY_VOID(truncate(*p.truncation, added, ids_a, b ? &ids_b : nullptr));
  }
  // Without templates the sequences are simply joined; `ids_b` is empty when there is no second
  // text.
  if (!add_special || p.post.empty()) {
    ids_a.insert(ids_a.end(), ids_b.begin(), ids_b.end());
  } else {
    std::vector<uint32_t> out;
    for (const PostStep& step : p.post) {
      out.clear();
      apply_template(b ? step.pair : step.single, ids_a, b ? &ids_b : nullptr, out);
      ids_a = out;
      // The first step has merged both sequences into `ids_a`, so later steps see one sequence and
      // use their single template.
      b = nullptr;
      ids_b.clear();
    }
  }
  if (p.padding) pad(*p.padding, ids_a);
  return ids_a;
}

}  // namespace

Tokenizer::Tokenizer(std::shared_ptr<const Pipeline> p) : p_(std::move(p)) {}
Tokenizer::Tokenizer(const Tokenizer&) = default;
Tokenizer& Tokenizer::operator=(const Tokenizer&) = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::from_json(std::string_view json) {
  QIRO_TRY(p, load_pipeline(json));
  return Tokenizer(std::shared_ptr<const Pipeline>(std::move(p)));
}

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(
        TokenizerError{fmt::format("cannot open tokenizer file {}", path.string())});
  }
  std::string text;
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (!ec) {
    text.resize(size);
    in.read(text.data(), static_cast<std::streamsize>(size));
    // Shrinks to the bytes actually read, in case the file is shorter than its reported size.
    text.resize(static_cast<size_t>(in.gcount()));
  }
  // A failed size query skips the read and is reported here, as is a low-level read error.
  if (ec || in.bad()) {
    return std::unexpected(
        TokenizerError{fmt::format("cannot read tokenizer file {}", path.string())});
  }
  auto t = from_json(text);
  if (!t) {
    return std::unexpected(TokenizerError{fmt::format("{}: {}", path.string(), t.error().message)});
  }
  return t;
}

Result<std::vector<uint32_t>> Tokenizer::encode(std::string_view text,
                                                bool add_special_tokens) const {
  return encode_impl(*p_, text, nullptr, add_special_tokens);
}

Result<std::vector<uint32_t>> Tokenizer::encode_pair(std::string_view a, std::string_view b,
                                                     bool add_special_tokens) const {
  return encode_impl(*p_, a, &b, add_special_tokens);
}

Result<std::string> Tokenizer::decode(std::span<const uint32_t> ids,
                                      bool skip_special_tokens) const {
  const Vocab& vocab = model_vocab(p_->model);
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (uint32_t id : ids) {
    // Added tokens win over a vocabulary entry with the same id, and only they can be skipped as
    // special. An id found in neither place is dropped without an error.
    if (auto it = p_->added_by_id.find(id); it != p_->added_by_id.end()) {
      const AddedToken& t = p_->added[it->second];
      if (skip_special_tokens && t.special) continue;
      tokens.push_back(t.form);
    } else if (const std::string* t = vocab.token(id)) {
      tokens.push_back(*t);
    }
  }
  std::string out;
  // Without a decoder the tokens are joined with single spaces; with one, they are joined with
  // nothing between, so spacing is up to the decoder chain.
  if (!p_->has_decoder) {
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (i) out += ' ';
      out += tokens[i];
    }
    return out;
  }
  decode_chain(p_->decoder, tokens);
  for (const std::string& t : tokens) out += t;
  return out;
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto it = p_->added_ids.find(std::string(token)); it != p_->added_ids.end()) return it->second;
  return model_vocab(p_->model).find(token);
}

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
  if (auto it = p_->added_by_id.find(id); it != p_->added_by_id.end())
    return p_->added[it->second].form;
  if (const std::string* t = model_vocab(p_->model).token(id)) return *t;
  return std::nullopt;
}

size_t Tokenizer::vocab_size(bool with_added_tokens) const {
  const Vocab& vocab = model_vocab(p_->model);
  size_t n = vocab.size();
  if (!with_added_tokens) return n;
  for (const auto& [content, id] : p_->added_ids) {
    // Content that the model also knows is counted once: 100 entries plus 3 added tokens, one of
    // them already present, give 102.
    if (!vocab.find(content)) ++n;
  }
  return n;
}

std::unordered_map<std::string, uint32_t> Tokenizer::vocab(bool with_added_tokens) const {
  const Vocab& vocab = model_vocab(p_->model);
  std::unordered_map<std::string, uint32_t> out;
  out.reserve(vocab.size());
  vocab.for_each([&](const std::string& token, uint32_t id) { out.emplace(token, id); });
  if (with_added_tokens) {
    // Assignment lets the added token's id replace the model's for the same text, which agrees
    // with token_to_id.
    for (const auto& [content, id] : p_->added_ids) out[content] = id;
  }
  return out;
}

}  // namespace qiro::tokenizer
