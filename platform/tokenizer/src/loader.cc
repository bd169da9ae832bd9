// Reading a tokenizer.json into a Pipeline. Every malformed or unknown part
// is an error whose text starts with the path of the offending value
// ("model.merges[12]").
#include "loader.h"

#include <deque>

#include <fmt/format.h>

#include "qiro/base/try.h"
#include "qiro/json/reader.h"

#include "json_adapter.h"

namespace qiro::tokenizer::detail {

namespace {

using json::Value;
using qiro::json::TextReader;

// Builds the error that the loaders return, with the path first, as in "model.vocab: expected an
// object of token ids".
std::unexpected<TokenizerError> fail(std::string_view path, std::string_view what) {
  return std::unexpected(TokenizerError{fmt::format("{}: {}", path, what)});
}

// An empty path yields the bare key, without a leading dot.
std::string sub(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string at(std::string_view path, size_t i) { return fmt::format("{}[{}]", path, i); }

// Checks presence only: a field holding null is returned, and the caller decides whether null
// fits. The pointer refers into obj, so obj must outlive it.
Result<const Value*> required(const Value& obj, std::string_view path, std::string_view key) {
  const Value* v = obj.find(key);
  if (v == nullptr) return fail(path, fmt::format("missing field `{}`", key));
  return v;
}

// A null field counts as absent and gives the default, while a value of another type is an error
// rather than being converted. The other opt_ helpers follow the same rule.
Result<bool> opt_bool(const Value& obj, std::string_view path, std::string_view key, bool dflt) {
  const Value* v = obj.find(key);
  if (v == nullptr || v->is_null()) return dflt;
  if (const bool* b = v->as_bool()) return *b;
  return fail(sub(path, key), "expected a boolean");
}

Result<std::string> req_string(const Value& obj, std::string_view path, std::string_view key) {
  // QIRO_TRY binds the value to the given name or returns the error from this function.
  QIRO_TRY(v, required(obj, path, key));
  if (auto s = v->as_string()) return std::string(*s);
  return fail(sub(path, key), "expected a string");
}

Result<std::optional<std::string>> opt_string(const Value& obj, std::string_view path,
                                              std::string_view key) {
  const Value* v = obj.find(key);
  // The empty optional lets callers tell a missing string from one that is present but empty, and
  // choose their own default.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (auto s = v->as_string()) return std::optional<std::string>(std::string(*s));
  return fail(sub(path, key), "expected a string");
}

// The limit is inclusive. Callers pass one that fits the type they later cast to, so those casts
// lose nothing.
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
  QIRO_TRY(v, required(obj, path, key));
  if (const json::Array* a = v->as_array()) return a;
  return fail(sub(path, key), "expected an array");
}

// Token ids are 32-bit and kept below 2^31; how sparse a vocabulary may be
// is checked when it is sealed.
constexpr uint64_t kMaxId = (uint64_t{1} << 31) - 1;
// Padded lengths are bounded so that a file cannot make every encoding
// allocate without end.
constexpr uint64_t kMaxPaddedLength = uint64_t{1} << 20;

// Used by the parts that must name their type. The model does not go through here, because
// load_model can infer a missing type.
Result<std::string> type_of(const Value& v, std::string_view path) {
  if (!v.is_object()) return fail(path, "expected an object");
  return req_string(v, path, "type");
}

Result<Pattern> load_pattern(const Value& obj, std::string_view path) {
  QIRO_TRY(pv, required(obj, path, "pattern"));
  std::string p = sub(path, "pattern");
  const Value& v = *pv;
  Pattern pattern;
  // String is tried first, so an object with both keys is taken as a literal and its Regex is not
  // compiled.
  if (const Value* s = v.find("String")) {
    if (!s->as_string()) return fail(sub(p, "String"), "expected a string");
    pattern.literal = *s->as_string();
    return pattern;
  }
  if (const Value* r = v.find("Regex")) {
    if (!r->as_string()) return fail(sub(p, "Regex"), "expected a string");
    // Compiling here reports a bad expression at load time, with the path of its field, instead of
    // on first use.
    auto re = Regex::compile(*r->as_string());
    if (!re) return fail(sub(p, "Regex"), fmt::format("invalid regular expression: {}", re.error()));
    pattern.regex = std::move(*re);
    return pattern;
  }
  return fail(p, "expected {\"String\": ...} or {\"Regex\": ...}");
}

// ---- normalizers ---------------------------------------------------------------

std::optional<std::string> base64_decode(std::string_view in) {
  // Maps a character to its 6-bit value. Line breaks and blanks give -1, so they make the decoding
  // fail.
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
    // Six bits enter per character and a byte leaves once eight are waiting. For "TWFu" the count
    // goes 6, 12, 10, 8, giving the three bytes of "Man". Older bits shifted off the top of acc
    // have already been written.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // After the first "=" nothing but further "=" may follow. Bits still waiting, fewer than eight,
  // are dropped.
  for (; i < in.size(); ++i) {
    if (in[i] != '=') return std::nullopt;
  }
  return out;
}

// The decoded data is a 4-byte little-endian trie size, the trie as 32-bit words, then the
// replacement text. With 20 bytes and a size of 8, the trie has two words and the text the last 8
// bytes. An absent, null or empty map gives an empty trie, which load_normalizer treats as no
// step.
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
  // The bytes are cast to unsigned first, since a negative char would spread its sign over the
  // higher bits. The fourth is widened to 32 bits unsigned because shifting it by 24 could
  // overflow an int.
  uint32_t trie_bytes = static_cast<uint8_t>((*blob)[0]) | (static_cast<uint8_t>((*blob)[1]) << 8) |
                        (static_cast<uint8_t>((*blob)[2]) << 16) |
                        (static_cast<uint32_t>(static_cast<uint8_t>((*blob)[3])) << 24);
  // The subtraction cannot wrap, because the blob was just found to hold at least 4 bytes. This
  // check also keeps the reads in the loop and the substr below inside the blob.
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

// Appends the steps of one normalizer to out. A Sequence recurses with the same vector, so nested
// sequences end up as one flat list in file order. Null adds nothing. On an error out may already
// hold earlier steps, which does no harm as load_pipeline then discards the whole Pipeline.
Result<void> load_normalizer(const Value& v, std::string_view path, std::vector<NormStep>& out) {
  if (v.is_null()) return {};
  auto type = type_of(v, path);
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  if (t == "Sequence") {
    QIRO_TRY(items, req_array(v, path, "normalizers"));
    std::string p = sub(path, "normalizers");
    for (size_t i = 0; i < items->size(); ++i) {
      if (auto r = load_normalizer((*items)[i], at(p, i), out); !r) return r;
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
    // Both options are read before either is tested, and the test order decides which error is
    // reported if both are wrong. The same pattern recurs in the loaders below.
    auto l = opt_bool(v, path, "strip_left", true);
    auto r = opt_bool(v, path, "strip_right", true);
    if (!l) return std::unexpected(l.error());
    if (!r) return std::unexpected(r.error());
    out.emplace_back(Strip{*l, *r});
  } else if (t == "Prepend") {
    QIRO_TRY(s, req_string(v, path, "prepend"));
    out.emplace_back(Prepend{s});
  } else if (t == "Replace") {
    QIRO_TRY(pattern, load_pattern(v, path));
    QIRO_TRY(content, req_string(v, path, "content"));
    out.emplace_back(Replace{std::move(pattern), content});
  } else if (t == "Precompiled") {
    QIRO_TRY(p, load_precompiled(v, path));
    // Without a trie there is nothing to map, so no step is added.
    if (!p.trie.empty()) out.emplace_back(std::move(p));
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
    // Absent or null leaves the default of BertNorm in place, so this field is not read with
    // opt_bool, which would force a true or false.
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
  // The default comes from the caller and applies to a missing or null field. A name that is
  // present must match exactly, including case.
  QIRO_TRY(name, opt_string(v, path, "behavior"));
  if (!name) return dflt;
  const std::string& n = *name;
  if (n == "Removed") return SplitBehavior::kRemoved;
  if (n == "Isolated") return SplitBehavior::kIsolated;
  if (n == "MergedWithPrevious") return SplitBehavior::kMergedWithPrevious;
  if (n == "MergedWithNext") return SplitBehavior::kMergedWithNext;
  if (n == "Contiguous") return SplitBehavior::kContiguous;
  return fail(sub(path, "behavior"), fmt::format("unknown split behavior \"{}\"", n));
}

// prepend_scheme takes precedence, and add_prefix_space is looked at only when it is absent or
// null. With neither field the result is kAlways, because add_prefix_space defaults to true.
Result<PrependScheme> load_scheme(const Value& v, std::string_view path) {
  QIRO_TRY(name, opt_string(v, path, "prepend_scheme"));
  if (!name) {
    // Files written before prepend schemes carry add_prefix_space.
    QIRO_TRY(add, opt_bool(v, path, "add_prefix_space", true));
    return add ? PrependScheme::kAlways : PrependScheme::kNever;
  }
  if (*name == "always") return PrependScheme::kAlways;
  if (*name == "never") return PrependScheme::kNever;
  if (*name == "first") return PrependScheme::kFirst;
  return fail(sub(path, "prepend_scheme"), fmt::format("unknown prepend scheme \"{}\"", *name));
}

// The default is the UTF-8 form of U+2581. A given replacement must be one code point, which may
// be several bytes long.
Result<std::string> load_replacement(const Value& v, std::string_view path) {
  QIRO_TRY(r, opt_string(v, path, "replacement"));
  if (!r) return std::string("\xE2\x96\x81");
  size_t pos = 0;
  // Tested before next_char, which would otherwise be asked to read from an empty string.
  if (r->empty()) return fail(sub(path, "replacement"), "expected one character");
  next_char(*r, pos);
  // next_char moved pos past the first character, so anything left over means there was more than
  // one.
  if (pos != r->size()) return fail(sub(path, "replacement"), "expected one character");
  return *r;
}

// Works like load_normalizer: a Sequence is flattened into out in file order and null adds
// nothing, so the pipeline sees one plain list of steps.
Result<void> load_pre_tokenizer(const Value& v, std::string_view path, std::vector<PreStep>& out) {
  if (v.is_null()) return {};
  auto type = type_of(v, path);
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  if (t == "Sequence") {
    QIRO_TRY(items, req_array(v, path, "pretokenizers"));
    std::string p = sub(path, "pretokenizers");
    for (size_t i = 0; i < items->size(); ++i) {
      if (auto r = load_pre_tokenizer((*items)[i], at(p, i), out); !r) return r;
    }
  } else if (t == "ByteLevel") {
    // Both flags default to true, so a bare ByteLevel entry adds the prefix space and uses the
    // regex.
    auto add = opt_bool(v, path, "add_prefix_space", true);
    auto re = opt_bool(v, path, "use_regex", true);
    if (!add) return std::unexpected(add.error());
    if (!re) return std::unexpected(re.error());
    out.emplace_back(ByteLevelPre{*add, *re});
  } else if (t == "Split") {
    QIRO_TRY(pattern, load_pattern(v, path));
    // A Split without a behavior isolates its matches; Punctuation uses the same default.
    QIRO_TRY(behavior, load_behavior(v, path, SplitBehavior::kIsolated));
    QIRO_TRY(invert, opt_bool(v, path, "invert", false));
    out.emplace_back(SplitPre{std::move(pattern), behavior, invert});
  } else if (t == "Metaspace") {
    QIRO_TRY(repl, load_replacement(v, path));
    QIRO_TRY(scheme, load_scheme(v, path));
    QIRO_TRY(split, opt_bool(v, path, "split", true));
    out.emplace_back(MetaspacePre{repl, scheme, split});
  } else if (t == "Whitespace") {
    out.emplace_back(WhitespacePre{});
  } else if (t == "WhitespaceSplit") {
    out.emplace_back(WhitespaceSplitPre{});
  } else if (t == "Digits") {
    QIRO_TRY(individual, opt_bool(v, path, "individual_digits", false));
    out.emplace_back(DigitsPre{individual});
  } else if (t == "Punctuation") {
    QIRO_TRY(behavior, load_behavior(v, path, SplitBehavior::kIsolated));
    out.emplace_back(PunctuationPre{behavior});
  } else if (t == "BertPreTokenizer") {
    out.emplace_back(BertPre{});
  } else if (t == "CharDelimiterSplit") {
    QIRO_TRY(d, req_string(v, path, "delimiter"));
    size_t pos = 0;
    if (d.empty()) return fail(sub(path, "delimiter"), "expected one character");
    // The step keeps the decoded code point rather than the text, so the delimiter may be a
    // multi-byte character. As in load_replacement, pos must reach the end of the string.
    char32_t c = next_char(d, pos);
    if (pos != d.size()) return fail(sub(path, "delimiter"), "expected one character");
    out.emplace_back(CharDelimiterPre{c});
  } else {
    return fail(path, fmt::format("unsupported pre-tokenizer type \"{}\"", t));
  }
  return {};
}

// ---- models ----------------------------------------------------------------------

// The large parts of a model (its vocabulary and merges), read straight from
// the file text instead of through a JSON tree.
struct StreamedModel {
  // At most one of vocab and pieces is set, since read_model clears one when it fills the other.
  // Which one is set tells load_model and the model loaders what shape the file used.
  std::optional<Vocab> vocab;                                          // "vocab": {token: id}
  std::optional<std::vector<std::pair<std::string, double>>> pieces;  // "vocab": [[piece, score]]
  struct Merge {
    std::string_view a, b;  // b is empty for the "a b" form, held whole in a
    bool joined;
  };
  // Unset means the file gave no merges array, which differs from an empty array: load_model takes
  // even an empty one as a sign of BPE.
  std::optional<std::vector<Merge>> merges;
  // A deque because push_back leaves existing elements where they are. In a vector, growth would
  // move short strings and break the views held in merges.
  std::deque<std::string> owned;  // merge texts that had escapes
};

// For text the reader could not parse, as opposed to fail, which reports valid JSON of the wrong
// shape.
std::unexpected<TokenizerError> read_fail(std::string_view path, const qiro::json::JsonReadError& e) {
  return std::unexpected(TokenizerError{fmt::format("{}: invalid JSON: {}", path, e.to_string())});
}

// Reads a string whose view stays valid while `text` does.
Result<std::string_view> read_lasting_string(TextReader& r, std::string_view text,
                                             std::deque<std::string>& owned,
                                             std::string_view path) {
  if (r.peek() != '"') return fail(path, "expected a string");
  std::string scratch;
  auto s = r.read_string(scratch);
  if (!s) return read_fail(path, s.error());
  // A view inside text can be returned as it is. Otherwise it points to scratch, which dies with
  // this call, so the characters are moved to owned. Most merges thus need no copy of their text.
  if (s->data() >= text.data() && s->data() + s->size() <= text.data() + text.size()) return *s;
  owned.push_back(std::string(*s));
  return std::string_view(owned.back());
}

Result<uint64_t> read_index(TextReader& r, std::string_view path, uint64_t limit) {
  int c = r.peek();
  // Looking at the first character gives a value of another type a message about the expected type
  // instead of a JSON error. A minus sign passes here and is refused by the kind check below.
  if (c != '-' && !(c >= '0' && c <= '9')) return fail(path, "expected a non-negative integer");
  auto n = r.read_number();
  if (!n) return read_fail(path, n.error());
  // Fractions, exponents and negative numbers have other kinds, so an id must be written as a
  // plain unsigned integer.
  if (n->kind != qiro::json::NumberKind::kUnsigned) return fail(path, "expected a non-negative integer");
  if (n->u > limit) return fail(path, fmt::format("{} is too large", n->u));
  return n->u;
}

// Reads the array whose '[' `peek` returned, calling `element(index)` for
// each element.
template <typename F>
Result<void> read_elements(TextReader& r, std::string_view path, F element) {
  // Consumes the bracket that the caller has only peeked at.
  r.bump();
  if (auto e = r.enter(); !e) return read_fail(path, e.error());
  // The empty array needs its own path, because the loop reads an element before it looks for a
  // comma or the closing bracket.
  if (r.peek() == ']') {
    r.bump();
  } else {
    for (size_t i = 0;; ++i) {
      // The callback must consume exactly one value, since next_in_array expects to stand right
      // behind it.
      if (auto v = element(i); !v) return v;
      auto more = r.next_in_array();
      if (!more) return read_fail(path, more.error());
      if (!*more) break;
    }
  }
  // Balances enter. The error returns skip it, which is fine because the callers give up on the
  // reader then.
  r.leave();
  return {};
}

// Reads the object whose '{' `peek` returned, calling `member(key)` with
// the reader before each member's value.
template <typename F>
Result<void> read_members(TextReader& r, std::string_view path, F member) {
  // The counterpart of read_elements for objects, with the same duties: the brace was only peeked
  // at, and the callback must consume the member's value.
  r.bump();
  if (auto e = r.enter(); !e) return read_fail(path, e.error());
  if (r.peek() == '}') {
    r.bump();
  } else {
    std::string scratch;
    for (;;) {
      auto key = r.read_key(scratch);
      if (!key) return read_fail(path, key.error());
      // The key may be a view into scratch, which the next key overwrites, so the callback gets a
      // string of its own.
      std::string name(*key);
      if (auto c = r.read_colon(); !c) return read_fail(path, c.error());
      if (auto v = member(std::move(name)); !v) return v;
      auto more = r.next_in_object();
      if (!more) return read_fail(path, more.error());
      if (!*more) break;
    }
  }
  r.leave();
  return {};
}

// Fills the table directly from the reader. A token listed twice keeps its last id, as Vocab::add
// replaces it. The table is not sealed here; take_vocab does that once reading is over.
Result<void> read_vocab_object(TextReader& r, std::string_view path, Vocab& vocab) {
  return read_members(r, path, [&](std::string token) -> Result<void> {
    // The path is built before the token is moved into the table, and the kMaxId limit makes the
    // 32-bit cast below exact.
    QIRO_TRY(id, read_index(r, sub(path, token), kMaxId));
    vocab.add(std::move(token), static_cast<uint32_t>(id));
    return {};
  });
}

Result<void> read_pieces(TextReader& r, std::string_view path,
                         std::vector<std::pair<std::string, double>>& pieces) {
  std::string scratch;
  return read_elements(r, path, [&](size_t i) -> Result<void> {
    // Expects a two-element array such as ["the", -3.5]. The index i becomes the token id later,
    // in load_unigram.
    std::string ip = at(path, i);
    if (r.peek() != '[') return fail(ip, "expected [piece, score]");
    r.bump();
    if (r.peek() != '"') return fail(ip, "expected [piece, score]");
    auto piece = r.read_string(scratch);
    if (!piece) return read_fail(ip, piece.error());
    auto comma = r.next_in_array();
    if (!comma) return read_fail(ip, comma.error());
    int c = r.peek();
    // next_in_array gives false at the closing bracket, so the first part of the test catches a
    // piece without a score and the second a score that is not a number.
    if (!*comma || (c != '-' && !(c >= '0' && c <= '9'))) return fail(ip, "expected [piece, score]");
    auto score = r.read_number();
    if (!score) return read_fail(ip, score.error());
    auto end = r.next_in_array();
    if (!end) return read_fail(ip, end.error());
    // True here means that a third element follows.
    if (*end) return fail(ip, "expected [piece, score]");
    // The piece may still lie in scratch, which the next element reuses, so it is copied.
    pieces.emplace_back(std::string(*piece), score->to_f64());
    return {};
  });
}

Result<void> read_merges(TextReader& r, std::string_view text, std::string_view path,
                         StreamedModel& m) {
  // emplace starts a new list, so if the merges key appears twice the later array replaces the
  // earlier one.
  auto& merges = m.merges.emplace();
  return read_elements(r, path, [&](size_t i) -> Result<void> {
    std::string ip = at(path, i);
    int c = r.peek();
    if (c == '"') {
      QIRO_TRY(s, read_lasting_string(r, text, m.owned, ip));
      // The joined form is stored unsplit, and load_bpe divides it at its space. The pair form
      // below can also hold tokens that contain spaces themselves.
      merges.push_back({s, {}, true});
      return {};
    }
    if (c != '[') return fail(ip, "expected a merge");
    r.bump();
    auto a = read_lasting_string(r, text, m.owned, ip);
    // Any failure to read either half is reported as a wrong pair, whatever the inner cause was.
    if (!a) return fail(ip, "expected a pair of tokens");
    auto comma = r.next_in_array();
    if (!comma) return read_fail(ip, comma.error());
    if (!*comma) return fail(ip, "expected a pair of tokens");
    auto b = read_lasting_string(r, text, m.owned, ip);
    if (!b) return fail(ip, "expected a pair of tokens");
    auto end = r.next_in_array();
    if (!end) return read_fail(ip, end.error());
    if (*end) return fail(ip, "expected a pair of tokens");
    merges.push_back({*a, *b, false});
    return {};
  });
}

// Reads the "model" object: vocabulary and merges into `streamed`, the other
// members into a tree.
Result<Value> read_model(TextReader& r, std::string_view text, StreamedModel& streamed) {
  const std::string path = "model";
  std::vector<json::Object::Member> members;
  auto read = read_members(r, path, [&](std::string name) -> Result<void> {
    // Only the shapes that can be streamed are taken here. A vocab or merges value of another type
    // goes into the tree, where the model loaders find it and report or accept it, as load_bpe
    // does for null merges.
    int c = r.peek();
    if (name == "vocab" && c == '{') {
      // Clearing the other form lets the last of two vocab members win, whatever their shapes.
      streamed.pieces.reset();
      return read_vocab_object(r, sub(path, name), streamed.vocab.emplace());
    }
    if (name == "vocab" && c == '[') {
      streamed.vocab.reset();
      return read_pieces(r, sub(path, name), streamed.pieces.emplace());
    }
    if (name == "merges" && c == '[') return read_merges(r, text, sub(path, name), streamed);
    auto v = r.read_value();
    if (!v) return read_fail(sub(path, name), v.error());
    // The name is moved only after the error path above has had its chance to use it.
    members.emplace_back(std::move(name), std::move(*v));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return Value(json::Object::from_members(std::move(members)));
}

// The model's vocabulary object, or the error of a model without one.
Result<Vocab> take_vocab(const Value& model, std::string_view path, StreamedModel& streamed) {
  // Sealing comes before the table is handed on, because lookups from id to text need it. With
  // 1000 tokens the highest id accepted is 1000 * 4 + 4096 = 8096. The table is moved out, so this
  // works once per streamed model.
  if (streamed.vocab) {
    if (!streamed.vocab->seal()) return fail(sub(path, "vocab"), "token ids are far larger than the vocabulary");
    return std::move(*streamed.vocab);
  }
  // Separates a vocabulary of the wrong shape from one that is absent, so the message names the
  // real problem.
  if (streamed.pieces || model.find("vocab")) return fail(sub(path, "vocab"), "expected an object of token ids");
  return fail(path, "missing field `vocab`");
}

// Byte tokens are spelled with two upper-case hex digits, so byte 10 is looked up as "<0x0A>".
// UINT32_MAX marks a byte without a token; ids read from a file stop at kMaxId and cannot collide
// with it.
void find_byte_ids(const Vocab& vocab, uint32_t (&ids)[256]) {
  for (int b = 0; b < 256; ++b) {
    auto id = vocab.find(fmt::format("<0x{:02X}>", b));
    ids[b] = id ? *id : UINT32_MAX;
  }
}

// The vocabulary is taken first because the byte tokens and merges below are resolved to ids
// through it. A missing unk_token stays unset here, whereas WordPiece and WordLevel fall back to a
// default name.
Result<Model> load_bpe(const Value& v, std::string_view path, StreamedModel& streamed) {
  BpeModel m;
  QIRO_TRY(vocab, take_vocab(v, path, streamed));
  m.vocab = std::move(vocab);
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
    // A bad value is still an error even though the number is not stored.
    if (!p || *p < 0 || *p > 1) return fail(sub(path, "dropout"), "expected a probability");
    // Dropout only matters when training; encoding never drops merges.
  }
  m.unk_token = *unk;
  m.continuing_subword_prefix = prefix->value_or("");
  m.end_of_word_suffix = suffix->value_or("");
  m.fuse_unk = *fuse;
  m.byte_fallback = *fallback;
  m.ignore_merges = *ignore;
  if (m.byte_fallback) find_byte_ids(m.vocab, m.byte_ids);

  std::string mp = sub(path, "merges");
  if (streamed.merges) {
    const auto& merges = *streamed.merges;
    // Sizes the table once for the whole list instead of rehashing while it fills.
    m.merges.reserve(merges.size());
    std::string merged;
    for (size_t i = 0; i < merges.size(); ++i) {
      std::string_view a = merges[i].a, b = merges[i].b;
      if (merges[i].joined) {
        std::string_view whole = a;
        size_t space = whole.find(' ');
        // Exactly one space must be present, since with two the split would be ambiguous. "t h"
        // gives "t" and "h".
        if (space == std::string_view::npos || whole.find(' ', space + 1) != std::string_view::npos)
          return fail(at(mp, i), "expected two tokens separated by one space");
        a = whole.substr(0, space);
        b = whole.substr(space + 1);
      }
      // Both halves must be known tokens, because the merge table is keyed by their ids rather
      // than their texts.
      auto ida = m.vocab.find(a), idb = m.vocab.find(b);
      if (!ida) return fail(at(mp, i), fmt::format("token `{}` is not in the vocabulary", a));
      if (!idb) return fail(at(mp, i), fmt::format("token `{}` is not in the vocabulary", b));
      // The merged text is the left token plus the right one without its continuing prefix: with
      // "##", "un" and "##able" give "unable". That text must itself be in the vocabulary. The
      // string lives outside the loop so that its buffer is reused.
      merged.assign(a);
      std::string_view right = b;
      if (!m.continuing_subword_prefix.empty() && right.starts_with(m.continuing_subword_prefix))
        right.remove_prefix(m.continuing_subword_prefix.size());
      merged += right;
      auto idm = m.vocab.find(merged);
      if (!idm) return fail(at(mp, i), fmt::format("merged token `{}` is not in the vocabulary", merged));
      // The first listing of a pair holds its rank.
      m.merges.insert(*ida, *idb, {static_cast<uint32_t>(i), *idm});
    }
  } else if (const Value* mv = v.find("merges"); mv && !mv->is_null()) {
    // Reached for merges that are neither an array nor null. Absent or null merges leave the table
    // empty, which is accepted.
    return fail(mp, "expected an array");
  }
  return Model(std::move(m));
}

// Token ids are not in the file for this model: a piece's position in the array is its id, and
// scores is indexed the same way. The pieces also go into a byte trie, whose final nodes carry the
// id.
Result<Model> load_unigram(const Value& v, std::string_view path, StreamedModel& streamed) {
  UnigramModel m;
  if (!streamed.pieces) {
    if (streamed.vocab || v.find("vocab")) return fail(sub(path, "vocab"), "expected an array of [piece, score]");
    return fail(path, "missing field `vocab`");
  }
  const auto& pieces = *streamed.pieces;
  // Creates the root at index 0. No node has the root as a child, so 0 can stand for "no child" in
  // the walk below.
  m.trie.emplace_back();
  m.scores.reserve(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i].first;
    double score = pieces[i].second;
    m.vocab.add(piece, static_cast<uint32_t>(i));
    m.scores.push_back(score);
    // The first piece sets the minimum whatever its score, so the initial value of min_score has
    // no influence.
    if (i == 0 || score < m.min_score) m.min_score = score;
    uint32_t node = 0;
    // Walks byte by byte and adds the nodes that are missing. For "a" then "ab", the root leads to
    // node 1 with id 0, and node 1 to node 2 with id 1.
    for (char ch : piece) {
      uint8_t c = static_cast<uint8_t>(ch);
      uint32_t next = 0;
      for (auto [label, idx] : m.trie[node].children) {
        if (label == c) next = idx;
      }
      if (next == 0) {
        // The new index is taken before the trie grows. The parent is then looked up again by
        // index, since growth can move the nodes and a reference kept across it would dangle.
        next = static_cast<uint32_t>(m.trie.size());
        m.trie.emplace_back();
        m.trie[node].children.emplace_back(c, next);
      }
      node = next;
    }
    // A piece listed twice keeps its first index in the trie. An empty piece would end at the root
    // and match without consuming anything, so it is not marked.
    if (!piece.empty() && m.trie[node].id < 0) m.trie[node].id = static_cast<int64_t>(i);
  }
  m.vocab.seal();
  const Value* unk = v.find("unk_id");
  if (unk && !unk->is_null()) {
    QIRO_TRY(id, as_index(*unk, sub(path, "unk_id"), kMaxId));
    // Checked against the piece count so that unk_id can index scores: with 3 pieces, 0 to 2 are
    // accepted.
    if (id >= m.scores.size()) return fail(sub(path, "unk_id"), "outside the vocabulary");
    m.unk_id = static_cast<uint32_t>(id);
  }
  QIRO_TRY(fallback, opt_bool(v, path, "byte_fallback", false));
  m.byte_fallback = fallback;
  // Must come after the loop, as it looks the byte tokens up in the finished vocabulary.
  if (m.byte_fallback) find_byte_ids(m.vocab, m.byte_ids);
  return Model(std::move(m));
}

// Fields that are absent or null get the defaults "[UNK]", "##" and 100. An empty string in the
// file is kept as given, so a model can switch the prefix off. The unknown token is not looked up
// in the vocabulary here.
Result<Model> load_wordpiece(const Value& v, std::string_view path, StreamedModel& streamed) {
  WordPieceModel m;
  QIRO_TRY(vocab, take_vocab(v, path, streamed));
  m.vocab = std::move(vocab);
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

// Needs just a vocabulary and the name of the unknown token, for which "<unk>" is the default.
Result<Model> load_wordlevel(const Value& v, std::string_view path, StreamedModel& streamed) {
  WordLevelModel m;
  QIRO_TRY(vocab, take_vocab(v, path, streamed));
  m.vocab = std::move(vocab);
  auto unk = opt_string(v, path, "unk_token");
  if (!unk) return std::unexpected(unk.error());
  m.unk_token = unk->value_or("<unk>");
  return Model(std::move(m));
}

Result<Model> load_model(const Value& v, std::string_view path, StreamedModel& streamed) {
  if (!v.is_object()) return fail(path, "expected an object");
  auto type = opt_string(v, path, "type");
  if (!type) return std::unexpected(type.error());
  std::string t;
  // A given type decides alone. Without one the type is inferred from the fields, and the order
  // matters: merges are tested first, then an array vocabulary, then the field particular to
  // WordPiece. What remains is WordLevel, so a WordPiece model without max_input_chars_per_word
  // needs its type written out.
  if (*type) {
    t = **type;
  } else if (streamed.merges || v.find("merges")) {
    t = "BPE";
  } else if (streamed.pieces) {
    t = "Unigram";
  } else if (v.find("max_input_chars_per_word")) {
    t = "WordPiece";
  } else {
    t = "WordLevel";
  }
  // The chosen loader still checks the vocabulary's shape, so a wrong or wrongly inferred type
  // ends in an error about vocab.
  if (t == "BPE") return load_bpe(v, path, streamed);
  if (t == "Unigram") return load_unigram(v, path, streamed);
  if (t == "WordPiece") return load_wordpiece(v, path, streamed);
  if (t == "WordLevel") return load_wordlevel(v, path, streamed);
  return fail(path, fmt::format("unsupported model type \"{}\"", t));
}

// ---- post-processors -----------------------------------------------------------

Result<std::pair<std::string, uint32_t>> token_pair(const Value& v, std::string_view path,
                                                    std::string_view key) {
  QIRO_TRY(item, required(v, path, key));
  std::string p = sub(path, key);
  const json::Array* a = item->as_array();
  // The size is tested before the elements are indexed. The expected form is a token and its id,
  // such as ["</s>", 2].
  if (!a || a->size() != 2 || !(*a)[0].as_string()) return fail(p, "expected [token, id]");
  QIRO_TRY(id, as_index((*a)[1], at(p, 1), kMaxId));
  return std::pair<std::string, uint32_t>(*(*a)[0].as_string(), static_cast<uint32_t>(id));
}

// Turns a template into pieces that are either a sequence (first flag true, second flag true for
// B) or a fixed list of ids. Special tokens are resolved to ids here, so the pipeline needs no
// lookup by name. special may be null when the file has no such table, and then any SpecialToken
// in the template is an error.
Result<std::vector<TemplatePiece>> load_template(const Value& v, std::string_view path,
                                                 std::string_view key,
                                                 const json::Object* special) {
  QIRO_TRY(items, req_array(v, path, key));
  std::string p = sub(path, key);
  std::vector<TemplatePiece> out;
  for (size_t i = 0; i < items->size(); ++i) {
    const Value& item = (*items)[i];
    std::string ip = at(p, i);
    if (const Value* seq = item.find("Sequence")) {
      QIRO_TRY(id, req_string(*seq, sub(ip, "Sequence"), "id"));
      if (id != "A" && id != "B") return fail(sub(ip, "Sequence.id"), "expected \"A\" or \"B\"");
      out.push_back(TemplatePiece{true, id == "B", {}});
    } else if (const Value* tok = item.find("SpecialToken")) {
      QIRO_TRY(id, req_string(*tok, sub(ip, "SpecialToken"), "id"));
      const Value* entry = special ? special->find(id) : nullptr;
      if (entry == nullptr) return fail(ip, fmt::format("special token \"{}\" is missing from special_tokens", id));
      QIRO_TRY(ids, req_array(*entry, sub(path, "special_tokens"), "ids"));
      TemplatePiece piece{false, false, {}};
      // One special token may stand for several ids, which stay together in one piece in their
      // given order.
      for (size_t k = 0; k < ids->size(); ++k) {
        QIRO_TRY(n, as_index((*ids)[k], at(sub(path, "special_tokens.ids"), k), kMaxId));
        piece.ids.push_back(static_cast<uint32_t>(n));
      }
      out.push_back(std::move(piece));
    } else {
      return fail(ip, "expected a Sequence or a SpecialToken");
    }
  }
  return out;
}

// Like the other loaders, flattens a Sequence into out and accepts null as no steps.
Result<void> load_post(const Value& v, std::string_view path, std::vector<PostStep>& out) {
  if (v.is_null()) return {};
  auto type = type_of(v, path);
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  if (t == "Sequence") {
    QIRO_TRY(items, req_array(v, path, "processors"));
    std::string p = sub(path, "processors");
    for (size_t i = 0; i < items->size(); ++i) {
      if (auto r = load_post((*items)[i], at(p, i), out); !r) return r;
    }
  } else if (t == "ByteLevel") {
    // Adjusts offsets only; the ids are unchanged.
  } else if (t == "TemplateProcessing") {
    const Value* sp = v.find("special_tokens");
    // The pointer is null both for a missing table and for a value that is not an object. The
    // check below turns the second case into an error but lets null pass.
    const json::Object* special = sp ? sp->as_object() : nullptr;
    if (sp && !sp->is_null() && special == nullptr)
      return fail(sub(path, "special_tokens"), "expected an object");
    QIRO_TRY(single, load_template(v, path, "single", special));
    QIRO_TRY(pair, load_template(v, path, "pair", special));
    out.push_back(TemplatePost{std::move(single), std::move(pair)});
  } else if (t == "RobertaProcessing" || t == "BertProcessing") {
    // Both halves of the pair are validated, but just the ids are used afterwards.
    QIRO_TRY(sep, token_pair(v, path, "sep"));
    QIRO_TRY(cls, token_pair(v, path, "cls"));
    // Expresses both types as templates so that one kind of step serves them: a and b are the two
    // sequences, c and s the cls and sep ids.
    TemplatePiece a{true, false, {}}, b{true, true, {}};
    TemplatePiece c{false, false, {cls.second}}, s{false, false, {sep.second}};
    TemplatePost post;
    post.single = {c, a, s};
    // The types differ only for pairs. With cls 0 and sep 2, Roberta gives 0 A 2 2 B 2 and Bert 0
    // A 2 B 2.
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
  // Null adds no step. load_pipeline records separately whether a decoder was given, because an
  // empty Sequence also leaves out empty.
  if (v.is_null()) return {};
  auto type = type_of(v, path);
  if (!type) return std::unexpected(type.error());
  const std::string& t = *type;
  if (t == "Sequence") {
    QIRO_TRY(items, req_array(v, path, "decoders"));
    std::string p = sub(path, "decoders");
    for (size_t i = 0; i < items->size(); ++i) {
      // Nested sequences share out, so decode_chain gets one flat list and runs it in file order.
      if (auto r = load_decoder((*items)[i], at(p, i), out); !r) return r;
    }
  } else if (t == "ByteLevel") {
    out.emplace_back(ByteLevelDec{});
  } else if (t == "Metaspace") {
    // The same helpers as for the Metaspace pre-tokenizer, so both sides read these fields with
    // equal defaults.
    QIRO_TRY(repl, load_replacement(v, path));
    QIRO_TRY(scheme, load_scheme(v, path));
    out.emplace_back(MetaspaceDec{repl, scheme});
  } else if (t == "ByteFallback") {
    out.emplace_back(ByteFallbackDec{});
  } else if (t == "Fuse") {
    out.emplace_back(FuseDec{});
  } else if (t == "Strip") {
    QIRO_TRY(content, req_string(v, path, "content"));
    // A count left out is 0, which strips nothing at that end.
    auto start = opt_index(v, path, "start", 0, UINT32_MAX);
    auto stop = opt_index(v, path, "stop", 0, UINT32_MAX);
    if (!start) return std::unexpected(start.error());
    if (!stop) return std::unexpected(stop.error());
    out.emplace_back(StripDec{content, *start, *stop});
  } else if (t == "Replace") {
    QIRO_TRY(pattern, load_pattern(v, path));
    QIRO_TRY(content, req_string(v, path, "content"));
    out.emplace_back(ReplaceDec{std::move(pattern), content});
  } else if (t == "WordPiece") {
    auto prefix = opt_string(v, path, "prefix");
    auto cleanup = opt_bool(v, path, "cleanup", true);
    if (!prefix) return std::unexpected(prefix.error());
    if (!cleanup) return std::unexpected(cleanup.error());
    // The prefix default matches the one load_wordpiece uses, so tokens of a default model are
    // rejoined without further settings.
    out.emplace_back(WordPieceDec{prefix->value_or("##"), *cleanup});
  } else if (t == "BPEDecoder") {
    QIRO_TRY(suffix, opt_string(v, path, "suffix"));
    // The suffix has a default here, while load_bpe leaves a missing end_of_word_suffix empty. The
    // decoder does not look at the model's setting.
    out.emplace_back(BpeDec{suffix.value_or("</w>")});
  } else if (t == "CTC") {
    auto pad = opt_string(v, path, "pad_token");
    auto delim = opt_string(v, path, "word_delimiter_token");
    auto cleanup = opt_bool(v, path, "cleanup", true);
    if (!pad) return std::unexpected(pad.error());
    if (!delim) return std::unexpected(delim.error());
    if (!cleanup) return std::unexpected(cleanup.error());
    // cleanup also governs the word delimiter: with it off, ctc leaves the delimiter in the text.
    out.emplace_back(CtcDec{pad->value_or("<pad>"), delim->value_or("|"), *cleanup});
  } else {
    return fail(path, fmt::format("unsupported decoder type \"{}\"", t));
  }
  return {};
}

// ---- truncation and padding -----------------------------------------------------------

Result<void> load_truncation(const Value& v, std::string_view path, Pipeline& p) {
  // Null leaves p.truncation as it was, and p is changed only after the last check has passed.
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(path, "expected an object");
  Truncation t;
  // A missing max_length means 512, so an empty object still sets a truncation.
  QIRO_TRY(max, opt_index(v, path, "max_length", 512, UINT32_MAX));
  t.max_length = max;
  auto strategy = opt_string(v, path, "strategy");
  if (!strategy) return std::unexpected(strategy.error());
  std::string s = strategy->value_or("LongestFirst");
  if (s == "LongestFirst") t.strategy = TruncationStrategy::kLongestFirst;
  else if (s == "OnlyFirst") t.strategy = TruncationStrategy::kOnlyFirst;
  else if (s == "OnlySecond") t.strategy = TruncationStrategy::kOnlySecond;
  else return fail(sub(path, "strategy"), fmt::format("unknown truncation strategy \"{}\"", s));
  auto direction = opt_string(v, path, "direction");
  if (!direction) return std::unexpected(direction.error());
  std::string d = direction->value_or("Right");
  // Names are matched exactly, so "right" in lower case is an error.
  if (d != "Left" && d != "Right") return fail(sub(path, "direction"), fmt::format("unknown direction \"{}\"", d));
  t.left = d == "Left";
  p.truncation = t;
  return {};
}

// Follows load_truncation: null changes nothing, and p.padding is set at the end, once the fields
// are valid.
Result<void> load_padding(const Value& v, std::string_view path, Pipeline& p) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(path, "expected an object");
  Padding pad;
  const Value* strategy = v.find("strategy");
  // The strategy has two spellings, an object such as {"Fixed": 128} or the plain text
  // "BatchLongest". Only the first sets pad.fixed; the second, like a missing or null strategy,
  // leaves it at its default.
  if (strategy && strategy->is_object()) {
    const Value* fixed = strategy->find("Fixed");
    if (fixed == nullptr) return fail(sub(path, "strategy"), "expected \"BatchLongest\" or {\"Fixed\": n}");
    QIRO_TRY(n, as_index(*fixed, sub(path, "strategy.Fixed"), kMaxPaddedLength));
    pad.fixed = n;
  } else if (strategy && !strategy->is_null() &&
             !(strategy->as_string() && *strategy->as_string() == "BatchLongest")) {
    return fail(sub(path, "strategy"), "expected \"BatchLongest\" or {\"Fixed\": n}");
  }
  // A missing multiple is stored as 0. The limit is the same as for fixed lengths.
  auto multiple = opt_index(v, path, "pad_to_multiple_of", 0, kMaxPaddedLength);
  auto id = opt_index(v, path, "pad_id", 0, kMaxId);
  auto direction = opt_string(v, path, "direction");
  if (!multiple) return std::unexpected(multiple.error());
  if (!id) return std::unexpected(id.error());
  if (!direction) return std::unexpected(direction.error());
  std::string d = direction->value_or("Right");
  if (d != "Left" && d != "Right") return fail(sub(path, "direction"), fmt::format("unknown direction \"{}\"", d));
  pad.multiple_of = *multiple;
  pad.pad_id = static_cast<uint32_t>(*id);
  pad.left = d == "Left";
  p.padding = pad;
  return {};
}

// ---- added tokens -------------------------------------------------------------------

Result<void> load_added(const Value& v, std::string_view path, Pipeline& p) {
  if (v.is_null()) return {};
  const json::Array* items = v.as_array();
  if (items == nullptr) return fail(path, "expected an array");
  // Entries are handled in file order, and their position in p.added is what the matchers and
  // added_by_id store.
  for (size_t i = 0; i < items->size(); ++i) {
    const Value& item = (*items)[i];
    std::string ip = at(path, i);
    if (!item.is_object()) return fail(ip, "expected an object");
    AddedToken t;
    auto content = req_string(item, ip, "content");
    if (!content) return std::unexpected(content.error());
    // An empty text has no characters to match, so it is refused instead of being stored.
    if (content->empty()) return fail(sub(ip, "content"), "empty token");
    t.content = *content;
    QIRO_TRY(idv, required(item, ip, "id"));
    QIRO_TRY(id, as_index(*idv, sub(ip, "id"), kMaxId));
    t.id = static_cast<uint32_t>(id);
    // The table pairs field names with their targets, and its order matters: special comes before
    // normalized because the default of normalized depends on it.
    struct Flag {
      const char* name;
      bool* out;
    } flags[] = {{"special", &t.special},
                 {"lstrip", &t.lstrip},
                 {"rstrip", &t.rstrip},
                 {"single_word", &t.single_word},
                 {"normalized", &t.normalized}};
    for (const Flag& f : flags) {
      // Without a normalized field, a special token is matched in the raw text and any other token
      // in the normalized text. The remaining flags default to false.
      QIRO_TRY(b, opt_bool(item, ip, f.name, f.out == &t.normalized ? !t.special : false));
      *f.out = b;
    }
    // The index the token will have after the push_back at the end of the loop, so nothing else
    // may be added to p.added before that.
    size_t index = p.added.size();
    // For a repeated text or id, the later entry replaces the earlier one in these maps.
    p.added_ids[t.content] = t.id;
    p.added_by_id[t.id] = index;
    // A normalized token is searched for in normalized text, so its own text must go through the
    // same steps: with Lowercase, "FOO" is matched as "foo". p.normalizer must therefore be loaded
    // already.
    t.form = t.normalized ? normalize(p.normalizer, t.content) : t.content;
    // Normalizing can leave nothing, and an empty form would mark the trie's root. Such a token is
    // left out of the matcher but still stored, which keeps the indexes aligned.
    if (!t.form.empty())
      (t.normalized ? p.normalized_matcher : p.raw_matcher).add(t.form, static_cast<int32_t>(index));
    p.added.push_back(std::move(t));
  }
  return {};
}

}  // namespace

// Inserts the text byte by byte into a trie in which child index 0 means none, as in load_unigram.
// The root must already exist, because the walk starts by reading trie[0].
void AddedMatcher::add(std::string_view content, int32_t index) {
  uint32_t node = 0;
  for (char ch : content) {
    uint8_t c = static_cast<uint8_t>(ch);
    uint32_t next = 0;
    for (auto [label, idx] : trie[node].children) {
      if (label == c) next = idx;
    }
    if (next == 0) {
      // The index is read before the node is added, and the parent is reached by index afterwards
      // because growth may move the nodes.
      next = static_cast<uint32_t>(trie.size());
      trie.emplace_back();
      trie[node].children.emplace_back(c, next);
    }
    node = next;
  }
  // When the same text is added again the later index wins, unlike in the Unigram trie, which
  // keeps the first.
  trie[node].token = index;
}

// Works in two phases. First the whole text is read, the model's large parts into streamed and the
// rest into trees; then the parts are built from those, so the order of members in the file does
// not matter. text must stay alive during the call, as the streamed merges are views into it.
Result<std::unique_ptr<Pipeline>> load_pipeline(std::string_view text) {
  // The top level is read member by member so that the model's vocabulary
  // and merges go straight into their tables; the other parts are small and
  // read as trees.
  auto invalid = [](const qiro::json::JsonReadError& e) {
    return std::unexpected(TokenizerError{fmt::format("invalid JSON: {}", e.to_string())});
  };
  TextReader r(text);
  StreamedModel streamed;
  std::optional<Value> model_tree;
  std::vector<json::Object::Member> members;
  // The value is read even though it has the wrong type, so malformed text is reported as invalid
  // JSON and a well-formed array or number as a missing object.
  if (r.peek() != '{') {
    auto any = r.read_value();
    if (!any) return invalid(any.error());
    return fail("tokenizer.json", "expected an object");
  }
  auto read = read_members(r, "tokenizer.json", [&](std::string name) -> Result<void> {
    if (name == "model" && r.peek() == '{') {
      // Starts from an empty state, so a second model member does not mix with what the first one
      // streamed.
      streamed = StreamedModel();
      QIRO_TRY(m, read_model(r, text, streamed));
      model_tree = std::move(m);
      return {};
    }
    auto v = r.read_value();
    if (!v) return read_fail(name, v.error());
    // A model that is not an object is kept too, so that load_model can report its type rather
    // than a missing field.
    if (name == "model")
      model_tree = std::move(*v);
    else
      members.emplace_back(std::move(name), std::move(*v));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  // Has to follow the root object, and a failure here rejects the text before anything is built.
  if (auto f = r.finish(); !f) return invalid(f.error());
  // Members that are not looked up below are ignored, so extra top-level fields do not make a file
  // fail.
  const Value root(json::Object::from_members(std::move(members)));
  auto p = std::make_unique<Pipeline>();

  if (!model_tree) return fail("tokenizer.json", "missing field `model`");
  // The merge views are used up inside this call; the finished model holds ids and its own
  // strings.
  QIRO_TRY(m, load_model(*model_tree, "model", streamed));
  p->model = std::move(m);

  if (const Value* v = root.find("normalizer")) {
    QIRO_TRY_VOID(load_normalizer(*v, "normalizer", p->normalizer));
  }
  // Must stay after the normalizer, since load_added runs p->normalizer over the token texts.
  if (const Value* v = root.find("added_tokens")) {
    QIRO_TRY_VOID(load_added(*v, "added_tokens", *p));
  }
  if (const Value* v = root.find("pre_tokenizer")) {
    QIRO_TRY_VOID(load_pre_tokenizer(*v, "pre_tokenizer", p->pre_tokenizer));
  }
  if (const Value* v = root.find("post_processor")) {
    QIRO_TRY_VOID(load_post(*v, "post_processor", p->post));
  }
  if (const Value* v = root.find("truncation")) {
    QIRO_TRY_VOID(load_truncation(*v, "truncation", *p));
  }
  if (const Value* v = root.find("padding")) {
    QIRO_TRY_VOID(load_padding(*v, "padding", *p));
  }
  if (const Value* v = root.find("decoder")) {
    // Tells an explicit decoder with no steps, such as an empty Sequence, from a null or missing
    // one. The list of steps is empty in all these cases.
    p->has_decoder = !v->is_null();
    QIRO_TRY_VOID(load_decoder(*v, "decoder", p->decoder));
  }
  return p;
}

}  // namespace qiro::tokenizer::detail
