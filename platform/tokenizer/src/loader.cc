// Reading a tokenizer.json into a Pipeline. Every malformed or unknown part
// is an error whose text starts with the path of the offending value
// ("model.merges[12]").
#include "loader.h"

#include <fmt/format.h>

#include "json_adapter.h"

namespace qiro::tokenizer::detail {

namespace {

using json::Value;

std::unexpected<TokenizerError> fail(std::string_view path, std::string_view what) {
  return std::unexpected(TokenizerError{fmt::format("{}: {}", path, what)});
}

std::string sub(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string at(std::string_view path, size_t i) { return fmt::format("{}[{}]", path, i); }

Result<const Value*> required(const Value& obj, std::string_view path, std::string_view key) {
  const Value* v = obj.find(key);
  if (v == nullptr) return fail(path, fmt::format("missing field `{}`", key));
  return v;
}

Result<bool> opt_bool(const Value& obj, std::string_view path, std::string_view key, bool dflt) {
  const Value* v = obj.find(key);
  if (v == nullptr || v->is_null()) return dflt;
  if (const bool* b = v->as_bool()) return *b;
  return fail(sub(path, key), "expected a boolean");
}

Result<std::string> req_string(const Value& obj, std::string_view path, std::string_view key) {
  auto v = required(obj, path, key);
  if (!v) return std::unexpected(v.error());
  if (const std::string* s = (*v)->as_string()) return *s;
  return fail(sub(path, key), "expected a string");
}

Result<std::optional<std::string>> opt_string(const Value& obj, std::string_view path,
                                              std::string_view key) {
  const Value* v = obj.find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (const std::string* s = v->as_string()) return std::optional<std::string>(*s);
  return fail(sub(path, key), "expected a string");
}

Result<uint64_t> as_index(const Value& v, std::string_view path, uint64_t limit) {
  auto u = v.as_u64();
  if (!u) return fail(path, "expected a non-negative integer");
  if (*u > limit) return fail(path, fmt::format("{} is too large", *u));
  return *u;
}

Result<uint64_t> opt_index(const Value& obj, std::string_view path, std::string_view key,
                           uint64_t dflt, uint64_t limit) {
  const Value* v = obj.find(key);
  if (v == nullptr || v->is_null()) return dflt;
  return as_index(*v, sub(path, key), limit);
}

Result<const json::Array*> req_array(const Value& obj, std::string_view path, std::string_view key) {
  auto v = required(obj, path, key);
  if (!v) return std::unexpected(v.error());
  if (const json::Array* a = (*v)->as_array()) return a;
  return fail(sub(path, key), "expected an array");
}

// Token ids are 32-bit; the largest is kept below 2^31 so that vocabularies
// can be laid out by id without absurd allocations.
constexpr uint64_t kMaxId = (uint64_t{1} << 31) - 1;
constexpr uint64_t kMaxDenseId = 1u << 24;

Result<std::string> type_of(const Value& v, std::string_view path) {
  if (!v.is_object()) return fail(path, "expected an object");
  return req_string(v, path, "type");
}

Result<Pattern> load_pattern(const Value& obj, std::string_view path) {
  auto pv = required(obj, path, "pattern");
  if (!pv) return std::unexpected(pv.error());
  std::string p = sub(path, "pattern");
  const Value& v = **pv;
  Pattern pattern;
  if (const Value* s = v.find("String")) {
    if (!s->as_string()) return fail(sub(p, "String"), "expected a string");
    pattern.literal = *s->as_string();
    return pattern;
  }
  if (const Value* r = v.find("Regex")) {
    if (!r->as_string()) return fail(sub(p, "Regex"), "expected a string");
    auto re = Regex::compile(*r->as_string());
    if (!re) return fail(sub(p, "Regex"), fmt::format("invalid regular expression: {}", re.error()));
    pattern.regex = std::move(*re);
    return pattern;
  }
  return fail(p, "expected {\"String\": ...} or {\"Regex\": ...}");
}

// ---- normalizers ---------------------------------------------------------------

std::optional<std::string> base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < in.size() && in[i] != '='; ++i) {
    int v = value(in[i]);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  for (; i < in.size(); ++i) {
    if (in[i] != '=') return std::nullopt;
  }
  return out;
}

Result<Precompiled> load_precompiled(const Value& obj, std::string_view path) {
  Precompiled p;
  const Value* v = obj.find("precompiled_charsmap");
  if (v == nullptr || v->is_null()) return p;
  std::string field = sub(path, "precompiled_charsmap");
  if (!v->as_string()) return fail(field, "expected a base64 text");
  auto blob = base64_decode(*v->as_string());
  if (!blob) return fail(field, "not valid base64");
  if (blob->empty()) return p;
  if (blob->size() < 4) return fail(field, "truncated character map");
  uint32_t trie_bytes = static_cast<uint8_t>((*blob)[0]) | (static_cast<uint8_t>((*blob)[1]) << 8) |
                        (static_cast<uint8_t>((*blob)[2]) << 16) |
                        (static_cast<uint32_t>(static_cast<uint8_t>((*blob)[3])) << 24);
  if (trie_bytes % 4 != 0 || trie_bytes > blob->size() - 4)
    return fail(field, "character map trie size does not fit the data");
  p.trie.resize(trie_bytes / 4);
  for (size_t i = 0; i < p.trie.size(); ++i) {
    const auto* b = reinterpret_cast<const uint8_t*>(blob->data() + 4 + i * 4);
    p.trie[i] = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  }
  p.normalized = blob->substr(4 + trie_bytes);
  return p;
}

Result<void> load_normalizer(const Value& v, std::string_view path, std::vector<NormStep>& out) {
  if (v.is_null()) return {};
  auto type = type_of(v, path);
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  if (t == "Sequence") {
    auto items = req_array(v, path, "normalizers");
    if (!items) return std::unexpected(items.error());
    std::string p = sub(path, "normalizers");
    for (size_t i = 0; i < (*items)->size(); ++i) {
      if (auto r = load_normalizer((**items)[i], at(p, i), out); !r) return r;
    }
  } else if (t == "NFC") {
    out.emplace_back(UnicodeNorm{NormalForm::kNfc});
  } else if (t == "NFD") {
    out.emplace_back(UnicodeNorm{NormalForm::kNfd});
  } else if (t == "NFKC") {
    out.emplace_back(UnicodeNorm{NormalForm::kNfkc});
  } else if (t == "NFKD") {
    out.emplace_back(UnicodeNorm{NormalForm::kNfkd});
  } else if (t == "Lowercase") {
    out.emplace_back(Lowercase{});
  } else if (t == "StripAccents") {
    out.emplace_back(StripAccents{});
  } else if (t == "Strip") {
    auto l = opt_bool(v, path, "strip_left", true);
    auto r = opt_bool(v, path, "strip_right", true);
    if (!l) return std::unexpected(l.error());
    if (!r) return std::unexpected(r.error());
    out.emplace_back(Strip{*l, *r});
  } else if (t == "Prepend") {
    auto s = req_string(v, path, "prepend");
    if (!s) return std::unexpected(s.error());
    out.emplace_back(Prepend{*s});
  } else if (t == "Replace") {
    auto pattern = load_pattern(v, path);
    if (!pattern) return std::unexpected(pattern.error());
    auto content = req_string(v, path, "content");
    if (!content) return std::unexpected(content.error());
    out.emplace_back(Replace{std::move(*pattern), *content});
  } else if (t == "Precompiled") {
    auto p = load_precompiled(v, path);
    if (!p) return std::unexpected(p.error());
    if (!p->trie.empty()) out.emplace_back(std::move(*p));
  } else if (t == "BertNormalizer") {
    BertNorm n;
    auto clean = opt_bool(v, path, "clean_text", true);
    auto chinese = opt_bool(v, path, "handle_chinese_chars", true);
    auto lower = opt_bool(v, path, "lowercase", true);
    if (!clean) return std::unexpected(clean.error());
    if (!chinese) return std::unexpected(chinese.error());
    if (!lower) return std::unexpected(lower.error());
    n.clean_text = *clean;
    n.handle_chinese_chars = *chinese;
    n.lowercase = *lower;
    if (const Value* s = v.find("strip_accents"); s && !s->is_null()) {
      if (!s->as_bool()) return fail(sub(path, "strip_accents"), "expected a boolean");
      n.strip_accents = *s->as_bool();
    }
    out.emplace_back(n);
  } else {
    return fail(path, fmt::format("unsupported normalizer type \"{}\"", t));
  }
  return {};
}

// ---- pre-tokenizers ------------------------------------------------------------

Result<SplitBehavior> load_behavior(const Value& v, std::string_view path, SplitBehavior dflt) {
  auto name = opt_string(v, path, "behavior");
  if (!name) return std::unexpected(name.error());
  if (!*name) return dflt;
  const std::string& n = **name;
  if (n == "Removed") return SplitBehavior::kRemoved;
  if (n == "Isolated") return SplitBehavior::kIsolated;
  if (n == "MergedWithPrevious") return SplitBehavior::kMergedWithPrevious;
  if (n == "MergedWithNext") return SplitBehavior::kMergedWithNext;
  if (n == "Contiguous") return SplitBehavior::kContiguous;
  return fail(sub(path, "behavior"), fmt::format("unknown split behavior \"{}\"", n));
}

Result<PrependScheme> load_scheme(const Value& v, std::string_view path) {
  auto name = opt_string(v, path, "prepend_scheme");
  if (!name) return std::unexpected(name.error());
  if (!*name) {
    // Files written before prepend schemes carry add_prefix_space.
    auto add = opt_bool(v, path, "add_prefix_space", true);
    if (!add) return std::unexpected(add.error());
    return *add ? PrependScheme::kAlways : PrependScheme::kNever;
  }
  if (**name == "always") return PrependScheme::kAlways;
  if (**name == "never") return PrependScheme::kNever;
  if (**name == "first") return PrependScheme::kFirst;
  return fail(sub(path, "prepend_scheme"), fmt::format("unknown prepend scheme \"{}\"", **name));
}

Result<std::string> load_replacement(const Value& v, std::string_view path) {
  auto r = opt_string(v, path, "replacement");
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::string("\xE2\x96\x81");
  size_t pos = 0;
  if ((*r)->empty()) return fail(sub(path, "replacement"), "expected one character");
  next_char(**r, pos);
  if (pos != (*r)->size()) return fail(sub(path, "replacement"), "expected one character");
  return **r;
}

Result<void> load_pre_tokenizer(const Value& v, std::string_view path, std::vector<PreStep>& out) {
  if (v.is_null()) return {};
  auto type = type_of(v, path);
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  if (t == "Sequence") {
    auto items = req_array(v, path, "pretokenizers");
    if (!items) return std::unexpected(items.error());
    std::string p = sub(path, "pretokenizers");
    for (size_t i = 0; i < (*items)->size(); ++i) {
      if (auto r = load_pre_tokenizer((**items)[i], at(p, i), out); !r) return r;
    }
  } else if (t == "ByteLevel") {
    auto add = opt_bool(v, path, "add_prefix_space", true);
    auto re = opt_bool(v, path, "use_regex", true);
    if (!add) return std::unexpected(add.error());
    if (!re) return std::unexpected(re.error());
    out.emplace_back(ByteLevelPre{*add, *re});
  } else if (t == "Split") {
    auto pattern = load_pattern(v, path);
    if (!pattern) return std::unexpected(pattern.error());
    auto behavior = load_behavior(v, path, SplitBehavior::kIsolated);
    if (!behavior) return std::unexpected(behavior.error());
    auto invert = opt_bool(v, path, "invert", false);
    if (!invert) return std::unexpected(invert.error());
    out.emplace_back(SplitPre{std::move(*pattern), *behavior, *invert});
  } else if (t == "Metaspace") {
    auto repl = load_replacement(v, path);
    if (!repl) return std::unexpected(repl.error());
    auto scheme = load_scheme(v, path);
    if (!scheme) return std::unexpected(scheme.error());
    auto split = opt_bool(v, path, "split", true);
    if (!split) return std::unexpected(split.error());
    out.emplace_back(MetaspacePre{*repl, *scheme, *split});
  } else if (t == "Whitespace") {
    out.emplace_back(WhitespacePre{});
  } else if (t == "WhitespaceSplit") {
    out.emplace_back(WhitespaceSplitPre{});
  } else if (t == "Digits") {
    auto individual = opt_bool(v, path, "individual_digits", false);
    if (!individual) return std::unexpected(individual.error());
    out.emplace_back(DigitsPre{*individual});
  } else if (t == "Punctuation") {
    auto behavior = load_behavior(v, path, SplitBehavior::kIsolated);
    if (!behavior) return std::unexpected(behavior.error());
    out.emplace_back(PunctuationPre{*behavior});
  } else if (t == "BertPreTokenizer") {
    out.emplace_back(BertPre{});
  } else if (t == "CharDelimiterSplit") {
    auto d = req_string(v, path, "delimiter");
    if (!d) return std::unexpected(d.error());
    size_t pos = 0;
    if (d->empty()) return fail(sub(path, "delimiter"), "expected one character");
    char32_t c = next_char(*d, pos);
    if (pos != d->size()) return fail(sub(path, "delimiter"), "expected one character");
    out.emplace_back(CharDelimiterPre{c});
  } else {
    return fail(path, fmt::format("unsupported pre-tokenizer type \"{}\"", t));
  }
  return {};
}

// ---- models ----------------------------------------------------------------------

Result<Vocab> load_vocab_object(const Value& model, std::string_view path) {
  auto v = required(model, path, "vocab");
  if (!v) return std::unexpected(v.error());
  std::string p = sub(path, "vocab");
  const json::Object* obj = (*v)->as_object();
  if (obj == nullptr) return fail(p, "expected an object of token ids");
  Vocab vocab;
  vocab.ids.reserve(obj->size());
  for (const auto& [token, idv] : *obj) {
    auto id = as_index(idv, sub(p, token), std::min<uint64_t>(kMaxId, obj->size() + kMaxDenseId));
    if (!id) return std::unexpected(id.error());
    vocab.add(token, static_cast<uint32_t>(*id));
  }
  return vocab;
}

void find_byte_ids(const Vocab& vocab, uint32_t (&ids)[256], bool& any) {
  any = false;
  for (int b = 0; b < 256; ++b) {
    auto id = vocab.find(fmt::format("<0x{:02X}>", b));
    ids[b] = id ? *id : UINT32_MAX;
    any = any || id.has_value();
  }
}

Result<Model> load_bpe(const Value& v, std::string_view path) {
  BpeModel m;
  auto vocab = load_vocab_object(v, path);
  if (!vocab) return std::unexpected(vocab.error());
  m.vocab = std::move(*vocab);
  auto unk = opt_string(v, path, "unk_token");
  auto prefix = opt_string(v, path, "continuing_subword_prefix");
  auto suffix = opt_string(v, path, "end_of_word_suffix");
  auto fuse = opt_bool(v, path, "fuse_unk", false);
  auto fallback = opt_bool(v, path, "byte_fallback", false);
  auto ignore = opt_bool(v, path, "ignore_merges", false);
  if (!unk) return std::unexpected(unk.error());
  if (!prefix) return std::unexpected(prefix.error());
  if (!suffix) return std::unexpected(suffix.error());
  if (!fuse) return std::unexpected(fuse.error());
  if (!fallback) return std::unexpected(fallback.error());
  if (!ignore) return std::unexpected(ignore.error());
  if (const Value* d = v.find("dropout"); d && !d->is_null()) {
    auto p = d->as_f64();
    if (!p || *p < 0 || *p > 1) return fail(sub(path, "dropout"), "expected a probability");
    // Dropout only matters when training; encoding never drops merges.
  }
  m.unk_token = *unk;
  m.continuing_subword_prefix = prefix->value_or("");
  m.end_of_word_suffix = suffix->value_or("");
  m.fuse_unk = *fuse;
  m.byte_fallback = *fallback;
  m.ignore_merges = *ignore;
  if (m.byte_fallback) find_byte_ids(m.vocab, m.byte_ids, m.has_byte_ids);

  const Value* mv = v.find("merges");
  const json::Array* merges = mv && !mv->is_null() ? mv->as_array() : nullptr;
  if (mv && !mv->is_null() && merges == nullptr) return fail(sub(path, "merges"), "expected an array");
  std::string mp = sub(path, "merges");
  if (merges) {
    m.merges.reserve(merges->size());
    for (size_t i = 0; i < merges->size(); ++i) {
      const Value& item = (*merges)[i];
      std::string_view a, b;
      if (const std::string* s = item.as_string()) {
        size_t space = s->find(' ');
        if (space == std::string::npos || s->find(' ', space + 1) != std::string::npos)
          return fail(at(mp, i), "expected two tokens separated by one space");
        a = std::string_view(*s).substr(0, space);
        b = std::string_view(*s).substr(space + 1);
      } else if (const json::Array* pair = item.as_array()) {
        if (pair->size() != 2 || !(*pair)[0].as_string() || !(*pair)[1].as_string())
          return fail(at(mp, i), "expected a pair of tokens");
        a = *(*pair)[0].as_string();
        b = *(*pair)[1].as_string();
      } else {
        return fail(at(mp, i), "expected a merge");
      }
      auto ida = m.vocab.find(a), idb = m.vocab.find(b);
      if (!ida) return fail(at(mp, i), fmt::format("token `{}` is not in the vocabulary", a));
      if (!idb) return fail(at(mp, i), fmt::format("token `{}` is not in the vocabulary", b));
      std::string merged(a);
      std::string_view right = b;
      if (!m.continuing_subword_prefix.empty() && right.starts_with(m.continuing_subword_prefix))
        right.remove_prefix(m.continuing_subword_prefix.size());
      merged += right;
      auto idm = m.vocab.find(merged);
      if (!idm) return fail(at(mp, i), fmt::format("merged token `{}` is not in the vocabulary", merged));
      uint64_t key = (uint64_t{*ida} << 32) | *idb;
      // The first listing of a pair holds its rank.
      m.merges.try_emplace(key, static_cast<uint32_t>(i), *idm);
    }
  }
  return Model(std::move(m));
}

Result<Model> load_unigram(const Value& v, std::string_view path) {
  UnigramModel m;
  auto items = req_array(v, path, "vocab");
  if (!items) return std::unexpected(items.error());
  std::string p = sub(path, "vocab");
  m.trie.emplace_back();
  m.scores.reserve((*items)->size());
  for (size_t i = 0; i < (*items)->size(); ++i) {
    const json::Array* pair = (**items)[i].as_array();
    if (!pair || pair->size() != 2 || !(*pair)[0].as_string() || !(*pair)[1].as_f64())
      return fail(at(p, i), "expected [piece, score]");
    const std::string& piece = *(*pair)[0].as_string();
    double score = *(*pair)[1].as_f64();
    m.vocab.add(piece, static_cast<uint32_t>(i));
    m.scores.push_back(score);
    if (i == 0 || score < m.min_score) m.min_score = score;
    uint32_t node = 0;
    for (char ch : piece) {
      uint8_t c = static_cast<uint8_t>(ch);
      uint32_t next = 0;
      for (auto [label, idx] : m.trie[node].children) {
        if (label == c) next = idx;
      }
      if (next == 0) {
        next = static_cast<uint32_t>(m.trie.size());
        m.trie.emplace_back();
        m.trie[node].children.emplace_back(c, next);
      }
      node = next;
    }
    if (!piece.empty() && m.trie[node].id < 0) m.trie[node].id = static_cast<int64_t>(i);
  }
  const Value* unk = v.find("unk_id");
  if (unk && !unk->is_null()) {
    auto id = as_index(*unk, sub(path, "unk_id"), kMaxId);
    if (!id) return std::unexpected(id.error());
    if (*id >= m.scores.size()) return fail(sub(path, "unk_id"), "outside the vocabulary");
    m.unk_id = static_cast<uint32_t>(*id);
  }
  auto fallback = opt_bool(v, path, "byte_fallback", false);
  if (!fallback) return std::unexpected(fallback.error());
  m.byte_fallback = *fallback;
  if (m.byte_fallback) find_byte_ids(m.vocab, m.byte_ids, m.has_byte_ids);
  return Model(std::move(m));
}

Result<Model> load_wordpiece(const Value& v, std::string_view path) {
  WordPieceModel m;
  auto vocab = load_vocab_object(v, path);
  if (!vocab) return std::unexpected(vocab.error());
  m.vocab = std::move(*vocab);
  auto unk = opt_string(v, path, "unk_token");
  auto prefix = opt_string(v, path, "continuing_subword_prefix");
  auto max = opt_index(v, path, "max_input_chars_per_word", 100, UINT32_MAX);
  if (!unk) return std::unexpected(unk.error());
  if (!prefix) return std::unexpected(prefix.error());
  if (!max) return std::unexpected(max.error());
  m.unk_token = unk->value_or("[UNK]");
  m.prefix = prefix->value_or("##");
  m.max_chars = *max;
  return Model(std::move(m));
}

Result<Model> load_wordlevel(const Value& v, std::string_view path) {
  WordLevelModel m;
  auto vocab = load_vocab_object(v, path);
  if (!vocab) return std::unexpected(vocab.error());
  m.vocab = std::move(*vocab);
  auto unk = opt_string(v, path, "unk_token");
  if (!unk) return std::unexpected(unk.error());
  m.unk_token = unk->value_or("<unk>");
  return Model(std::move(m));
}

Result<Model> load_model(const Value& v, std::string_view path) {
  if (!v.is_object()) return fail(path, "expected an object");
  auto type = opt_string(v, path, "type");
  if (!type) return std::unexpected(type.error());
  std::string t;
  if (*type) {
    t = **type;
  } else if (v.find("merges")) {
    t = "BPE";
  } else if (const Value* vocab = v.find("vocab"); vocab && vocab->is_array()) {
    t = "Unigram";
  } else if (v.find("max_input_chars_per_word")) {
    t = "WordPiece";
  } else {
    t = "WordLevel";
  }
  if (t == "BPE") return load_bpe(v, path);
  if (t == "Unigram") return load_unigram(v, path);
  if (t == "WordPiece") return load_wordpiece(v, path);
  if (t == "WordLevel") return load_wordlevel(v, path);
  return fail(path, fmt::format("unsupported model type \"{}\"", t));
}

// ---- post-processors -----------------------------------------------------------

Result<std::pair<std::string, uint32_t>> token_pair(const Value& v, std::string_view path,
                                                    std::string_view key) {
  auto item = required(v, path, key);
  if (!item) return std::unexpected(item.error());
  std::string p = sub(path, key);
  const json::Array* a = (*item)->as_array();
  if (!a || a->size() != 2 || !(*a)[0].as_string()) return fail(p, "expected [token, id]");
  auto id = as_index((*a)[1], at(p, 1), kMaxId);
  if (!id) return std::unexpected(id.error());
  return std::pair<std::string, uint32_t>(*(*a)[0].as_string(), static_cast<uint32_t>(*id));
}

Result<std::vector<TemplatePiece>> load_template(const Value& v, std::string_view path,
                                                 std::string_view key,
                                                 const json::Object* special) {
  auto items = req_array(v, path, key);
  if (!items) return std::unexpected(items.error());
  std::string p = sub(path, key);
  std::vector<TemplatePiece> out;
  for (size_t i = 0; i < (*items)->size(); ++i) {
    const Value& item = (**items)[i];
    std::string ip = at(p, i);
    if (const Value* seq = item.find("Sequence")) {
      auto id = req_string(*seq, sub(ip, "Sequence"), "id");
      if (!id) return std::unexpected(id.error());
      if (*id != "A" && *id != "B") return fail(sub(ip, "Sequence.id"), "expected \"A\" or \"B\"");
      out.push_back(TemplatePiece{true, *id == "B", {}});
    } else if (const Value* tok = item.find("SpecialToken")) {
      auto id = req_string(*tok, sub(ip, "SpecialToken"), "id");
      if (!id) return std::unexpected(id.error());
      const Value* entry = special ? special->find(*id) : nullptr;
      if (entry == nullptr)
        return fail(ip, fmt::format("special token \"{}\" is missing from special_tokens", *id));
      auto ids = req_array(*entry, sub(path, "special_tokens"), "ids");
      if (!ids) return std::unexpected(ids.error());
      TemplatePiece piece{false, false, {}};
      for (size_t k = 0; k < (*ids)->size(); ++k) {
        auto n = as_index((**ids)[k], at(sub(path, "special_tokens.ids"), k), kMaxId);
        if (!n) return std::unexpected(n.error());
        piece.ids.push_back(static_cast<uint32_t>(*n));
      }
      out.push_back(std::move(piece));
    } else {
      return fail(ip, "expected a Sequence or a SpecialToken");
    }
  }
  return out;
}

Result<void> load_post(const Value& v, std::string_view path, std::vector<PostStep>& out) {
  if (v.is_null()) return {};
  auto type = type_of(v, path);
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  if (t == "Sequence") {
    auto items = req_array(v, path, "processors");
    if (!items) return std::unexpected(items.error());
    std::string p = sub(path, "processors");
    for (size_t i = 0; i < (*items)->size(); ++i) {
      if (auto r = load_post((**items)[i], at(p, i), out); !r) return r;
    }
  } else if (t == "ByteLevel") {
    // Adjusts offsets only; the ids are unchanged.
  } else if (t == "TemplateProcessing") {
    const Value* sp = v.find("special_tokens");
    const json::Object* special = sp ? sp->as_object() : nullptr;
    if (sp && !sp->is_null() && special == nullptr)
      return fail(sub(path, "special_tokens"), "expected an object");
    auto single = load_template(v, path, "single", special);
    if (!single) return std::unexpected(single.error());
    auto pair = load_template(v, path, "pair", special);
    if (!pair) return std::unexpected(pair.error());
    out.push_back(TemplatePost{std::move(*single), std::move(*pair)});
  } else if (t == "RobertaProcessing" || t == "BertProcessing") {
    auto sep = token_pair(v, path, "sep");
    if (!sep) return std::unexpected(sep.error());
    auto cls = token_pair(v, path, "cls");
    if (!cls) return std::unexpected(cls.error());
    TemplatePiece a{true, false, {}}, b{true, true, {}};
    TemplatePiece c{false, false, {cls->second}}, s{false, false, {sep->second}};
    TemplatePost post;
    post.single = {c, a, s};
    if (t == "RobertaProcessing")
      post.pair = {c, a, s, s, b, s};
    else
      post.pair = {c, a, s, b, s};
    out.push_back(std::move(post));
  } else {
    return fail(path, fmt::format("unsupported post-processor type \"{}\"", t));
  }
  return {};
}

// ---- decoders ----------------------------------------------------------------------

Result<void> load_decoder(const Value& v, std::string_view path, std::vector<DecStep>& out) {
  if (v.is_null()) return {};
  auto type = type_of(v, path);
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  if (t == "Sequence") {
    auto items = req_array(v, path, "decoders");
    if (!items) return std::unexpected(items.error());
    std::string p = sub(path, "decoders");
    for (size_t i = 0; i < (*items)->size(); ++i) {
      if (auto r = load_decoder((**items)[i], at(p, i), out); !r) return r;
    }
  } else if (t == "ByteLevel") {
    out.emplace_back(ByteLevelDec{});
  } else if (t == "Metaspace") {
    auto repl = load_replacement(v, path);
    if (!repl) return std::unexpected(repl.error());
    auto scheme = load_scheme(v, path);
    if (!scheme) return std::unexpected(scheme.error());
    out.emplace_back(MetaspaceDec{*repl, *scheme});
  } else if (t == "ByteFallback") {
    out.emplace_back(ByteFallbackDec{});
  } else if (t == "Fuse") {
    out.emplace_back(FuseDec{});
  } else if (t == "Strip") {
    auto content = req_string(v, path, "content");
    if (!content) return std::unexpected(content.error());
    auto start = opt_index(v, path, "start", 0, UINT32_MAX);
    auto stop = opt_index(v, path, "stop", 0, UINT32_MAX);
    if (!start) return std::unexpected(start.error());
    if (!stop) return std::unexpected(stop.error());
    out.emplace_back(StripDec{*content, *start, *stop});
  } else if (t == "Replace") {
    auto pattern = load_pattern(v, path);
    if (!pattern) return std::unexpected(pattern.error());
    auto content = req_string(v, path, "content");
    if (!content) return std::unexpected(content.error());
    out.emplace_back(ReplaceDec{std::move(*pattern), *content});
  } else if (t == "WordPiece") {
    auto prefix = opt_string(v, path, "prefix");
    auto cleanup = opt_bool(v, path, "cleanup", true);
    if (!prefix) return std::unexpected(prefix.error());
    if (!cleanup) return std::unexpected(cleanup.error());
    out.emplace_back(WordPieceDec{prefix->value_or("##"), *cleanup});
  } else if (t == "BPEDecoder") {
    auto suffix = opt_string(v, path, "suffix");
    if (!suffix) return std::unexpected(suffix.error());
    out.emplace_back(BpeDec{suffix->value_or("</w>")});
  } else if (t == "CTC") {
    auto pad = opt_string(v, path, "pad_token");
    auto delim = opt_string(v, path, "word_delimiter_token");
    auto cleanup = opt_bool(v, path, "cleanup", true);
    if (!pad) return std::unexpected(pad.error());
    if (!delim) return std::unexpected(delim.error());
    if (!cleanup) return std::unexpected(cleanup.error());
    out.emplace_back(CtcDec{pad->value_or("<pad>"), delim->value_or("|"), *cleanup});
  } else {
    return fail(path, fmt::format("unsupported decoder type \"{}\"", t));
  }
  return {};
}

// ---- added tokens -------------------------------------------------------------------

Result<void> load_added(const Value& v, std::string_view path, Pipeline& p) {
  if (v.is_null()) return {};
  const json::Array* items = v.as_array();
  if (items == nullptr) return fail(path, "expected an array");
  for (size_t i = 0; i < items->size(); ++i) {
    const Value& item = (*items)[i];
    std::string ip = at(path, i);
    if (!item.is_object()) return fail(ip, "expected an object");
    AddedToken t;
    auto content = req_string(item, ip, "content");
    if (!content) return std::unexpected(content.error());
    if (content->empty()) return fail(sub(ip, "content"), "empty token");
    t.content = *content;
    auto idv = required(item, ip, "id");
    if (!idv) return std::unexpected(idv.error());
    auto id = as_index(**idv, sub(ip, "id"), kMaxId);
    if (!id) return std::unexpected(id.error());
    t.id = static_cast<uint32_t>(*id);
    struct Flag {
      const char* name;
      bool* out;
    } flags[] = {{"special", &t.special},
                 {"lstrip", &t.lstrip},
                 {"rstrip", &t.rstrip},
                 {"single_word", &t.single_word},
                 {"normalized", &t.normalized}};
    for (const Flag& f : flags) {
      auto b = opt_bool(item, ip, f.name, f.out == &t.normalized ? !t.special : false);
      if (!b) return std::unexpected(b.error());
      *f.out = *b;
    }
    size_t index = p.added.size();
    p.added_ids[t.content] = t.id;
    p.added_by_id[t.id] = index;
    t.form = t.normalized ? normalize(p.normalizer, t.content) : t.content;
    if (!t.form.empty())
      (t.normalized ? p.normalized_matcher : p.raw_matcher).add(t.form, static_cast<int32_t>(index));
    p.added.push_back(std::move(t));
  }
  return {};
}

}  // namespace

void AddedMatcher::add(std::string_view content, int32_t index) {
  uint32_t node = 0;
  for (char ch : content) {
    uint8_t c = static_cast<uint8_t>(ch);
    uint32_t next = 0;
    for (auto [label, idx] : trie[node].children) {
      if (label == c) next = idx;
    }
    if (next == 0) {
      next = static_cast<uint32_t>(trie.size());
      trie.emplace_back();
      trie[node].children.emplace_back(c, next);
    }
    node = next;
  }
  trie[node].token = index;
}

Result<std::unique_ptr<Pipeline>> load_pipeline(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(TokenizerError{fmt::format("invalid JSON: {}", doc.error())});
  const Value& root = *doc;
  if (!root.is_object()) return fail("tokenizer.json", "expected an object");
  auto p = std::make_unique<Pipeline>();

  auto model = required(root, "tokenizer.json", "model");
  if (!model) return std::unexpected(model.error());
  auto m = load_model(**model, "model");
  if (!m) return std::unexpected(m.error());
  p->model = std::move(*m);

  if (const Value* v = root.find("normalizer")) {
    if (auto r = load_normalizer(*v, "normalizer", p->normalizer); !r)
      return std::unexpected(r.error());
  }
  if (const Value* v = root.find("added_tokens")) {
    if (auto r = load_added(*v, "added_tokens", *p); !r) return std::unexpected(r.error());
  }
  if (const Value* v = root.find("pre_tokenizer")) {
    if (auto r = load_pre_tokenizer(*v, "pre_tokenizer", p->pre_tokenizer); !r)
      return std::unexpected(r.error());
  }
  if (const Value* v = root.find("post_processor")) {
    if (auto r = load_post(*v, "post_processor", p->post); !r) return std::unexpected(r.error());
  }
  if (const Value* v = root.find("decoder")) {
    p->has_decoder = !v->is_null();
    if (auto r = load_decoder(*v, "decoder", p->decoder); !r) return std::unexpected(r.error());
  }
  return p;
}

}  // namespace qiro::tokenizer::detail
