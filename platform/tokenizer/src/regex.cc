/*
 * Wraps Oniguruma for searching UTF-8 text with patterns written for Unicode 16.0 character
 * classes. Regex::compile() initializes the library once, checks the pattern's encoding, rewrites
 * the class escapes whose sets have changed, and compiles the result. The compiled handle belongs
 * to an Impl held through a shared pointer and is freed with its last owner. find_all() then only
 * reads it and reports non-empty matches as byte ranges. Errors surface as text from compile(); a
 * search that fails partway simply ends with the matches found so far.
 */
#include "regex.h"

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <oniguruma.h>

#include "unicode.h"

namespace qiro::tokenizer::detail {

namespace {

// call_once makes concurrent first callers wait until the library is ready, so none compiles
// before initialization is done.
void init_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

// The character classes of Oniguruma 6.9.8 (Debian 12) follow Unicode 14.0;
// the tokenizers library's follow Unicode 16.0, and tokenizer files are
// written for it. Each class a pattern names is widened by the code points
// it gained since (and narrowed by the one that left it), as character
// sets in the pattern: {class, added ranges, removed ranges}.
struct ClassChange {
  // Either a canonical name that kAliases maps to, or the bare letter of a `\w` or `\d` escape.
  // The comparison is case-sensitive.
  std::string_view name;
  // Pasted as they are between square brackets, so they hold bare characters and ranges without
  // brackets of their own.
  std::string_view added, removed;
};
// Classes such as Lt, Me, Nl and Z have aliases but no row here, which leaves their escapes as
// written. The code point removed from Mn is added to Mc, so M as a whole needs no removal. A
// change to one category has to be carried into the rows that contain it, such as L, w and Alpha
// for a new letter.
constexpr ClassChange kClassChanges[] = {
    {"L", "\\x{1C89}-\\x{1C8A}\\x{A7CB}-\\x{A7CD}\\x{A7DA}-\\x{A7DC}\\x{105C0}-\\x{105F3}\\x{10D4A}-\\x{10D65}\\x{10D6F}-\\x{10D85}\\x{10EC2}-\\x{10EC4}\\x{1123F}-\\x{11240}\\x{11380}-\\x{11389}\\x{1138B}\\x{1138E}\\x{11390}-\\x{113B5}\\x{113B7}\\x{113D1}\\x{113D3}\\x{11BC0}-\\x{11BE0}\\x{11F02}\\x{11F04}-\\x{11F10}\\x{11F12}-\\x{11F33}\\x{1342F}\\x{13441}-\\x{13446}\\x{13460}-\\x{143FA}\\x{16100}-\\x{1611D}\\x{16D40}-\\x{16D6C}\\x{18CFF}\\x{1B132}\\x{1B155}\\x{1DF25}-\\x{1DF2A}\\x{1E030}-\\x{1E06D}\\x{1E4D0}-\\x{1E4EB}\\x{1E5D0}-\\x{1E5ED}\\x{1E5F0}\\x{2B739}\\x{2EBF0}-\\x{2EE5D}\\x{31350}-\\x{323AF}", ""},
    {"Lu", "\\x{1C89}\\x{A7CB}-\\x{A7CC}\\x{A7DA}\\x{A7DC}\\x{10D50}-\\x{10D65}", ""},
    {"Ll", "\\x{1C8A}\\x{A7CD}\\x{A7DB}\\x{10D70}-\\x{10D85}\\x{1DF25}-\\x{1DF2A}", ""},
    {"Lm", "\\x{10D4E}\\x{10D6F}\\x{16D40}-\\x{16D42}\\x{16D6B}-\\x{16D6C}\\x{1E030}-\\x{1E06D}\\x{1E4EB}", ""},
    {"Lo", "\\x{105C0}-\\x{105F3}\\x{10D4A}-\\x{10D4D}\\x{10D4F}\\x{10EC2}-\\x{10EC4}\\x{1123F}-\\x{11240}\\x{11380}-\\x{11389}\\x{1138B}\\x{1138E}\\x{11390}-\\x{113B5}\\x{113B7}\\x{113D1}\\x{113D3}\\x{11BC0}-\\x{11BE0}\\x{11F02}\\x{11F04}-\\x{11F10}\\x{11F12}-\\x{11F33}\\x{1342F}\\x{13441}-\\x{13446}\\x{13460}-\\x{143FA}\\x{16100}-\\x{1611D}\\x{16D43}-\\x{16D6A}\\x{18CFF}\\x{1B132}\\x{1B155}\\x{1E4D0}-\\x{1E4EA}\\x{1E5D0}-\\x{1E5ED}\\x{1E5F0}\\x{2B739}\\x{2EBF0}-\\x{2EE5D}\\x{31350}-\\x{323AF}", ""},
    {"M", "\\x{897}\\x{CF3}\\x{ECE}\\x{10D69}-\\x{10D6D}\\x{10EFC}-\\x{10EFF}\\x{11241}\\x{113B8}-\\x{113C0}\\x{113C2}\\x{113C5}\\x{113C7}-\\x{113CA}\\x{113CC}-\\x{113D0}\\x{113D2}\\x{113E1}-\\x{113E2}\\x{11F00}-\\x{11F01}\\x{11F03}\\x{11F34}-\\x{11F3A}\\x{11F3E}-\\x{11F42}\\x{11F5A}\\x{13440}\\x{13447}-\\x{13455}\\x{1611E}-\\x{1612F}\\x{1E08F}\\x{1E4EC}-\\x{1E4EF}\\x{1E5EE}-\\x{1E5EF}", ""},
    {"Mn", "\\x{897}\\x{ECE}\\x{10D69}-\\x{10D6D}\\x{10EFC}-\\x{10EFF}\\x{11241}\\x{113BB}-\\x{113C0}\\x{113CE}\\x{113D0}\\x{113D2}\\x{113E1}-\\x{113E2}\\x{11F00}-\\x{11F01}\\x{11F36}-\\x{11F3A}\\x{11F40}\\x{11F42}\\x{11F5A}\\x{13440}\\x{13447}-\\x{13455}\\x{1611E}-\\x{16129}\\x{1612D}-\\x{1612F}\\x{1E08F}\\x{1E4EC}-\\x{1E4EF}\\x{1E5EE}-\\x{1E5EF}", "\\x{1171E}"},
    {"Mc", "\\x{CF3}\\x{113B8}-\\x{113BA}\\x{113C2}\\x{113C5}\\x{113C7}-\\x{113CA}\\x{113CC}-\\x{113CD}\\x{113CF}\\x{1171E}\\x{11F03}\\x{11F34}-\\x{11F35}\\x{11F3E}-\\x{11F3F}\\x{11F41}\\x{1612A}-\\x{1612C}", ""},
    {"N", "\\x{10D40}-\\x{10D49}\\x{116D0}-\\x{116E3}\\x{11BF0}-\\x{11BF9}\\x{11F50}-\\x{11F59}\\x{16130}-\\x{16139}\\x{16D70}-\\x{16D79}\\x{1CCF0}-\\x{1CCF9}\\x{1D2C0}-\\x{1D2D3}\\x{1E4F0}-\\x{1E4F9}\\x{1E5F1}-\\x{1E5FA}", ""},
    {"Nd", "\\x{10D40}-\\x{10D49}\\x{116D0}-\\x{116E3}\\x{11BF0}-\\x{11BF9}\\x{11F50}-\\x{11F59}\\x{16130}-\\x{16139}\\x{16D70}-\\x{16D79}\\x{1CCF0}-\\x{1CCF9}\\x{1E4F0}-\\x{1E4F9}\\x{1E5F1}-\\x{1E5FA}", ""},
    {"No", "\\x{1D2C0}-\\x{1D2D3}", ""},
    {"P", "\\x{1B4E}-\\x{1B4F}\\x{1B7F}\\x{10D6E}\\x{113D4}-\\x{113D5}\\x{113D7}-\\x{113D8}\\x{11B00}-\\x{11B09}\\x{11BE1}\\x{11F43}-\\x{11F4F}\\x{16D6D}-\\x{16D6F}\\x{1E5FF}", ""},
    {"S", "\\x{2427}-\\x{2429}\\x{2FFC}-\\x{2FFF}\\x{31E4}-\\x{31E5}\\x{31EF}\\x{10D8E}-\\x{10D8F}\\x{1CC00}-\\x{1CCEF}\\x{1CD00}-\\x{1CEB3}\\x{1F6DC}\\x{1F774}-\\x{1F776}\\x{1F77B}-\\x{1F77F}\\x{1F7D9}\\x{1F8B2}-\\x{1F8BB}\\x{1F8C0}-\\x{1F8C1}\\x{1FA75}-\\x{1FA77}\\x{1FA87}-\\x{1FA89}\\x{1FA8F}\\x{1FAAD}-\\x{1FAAF}\\x{1FABB}-\\x{1FABF}\\x{1FAC6}\\x{1FACE}-\\x{1FACF}\\x{1FADA}-\\x{1FADC}\\x{1FADF}\\x{1FAE8}-\\x{1FAE9}\\x{1FAF7}-\\x{1FAF8}\\x{1FBCB}-\\x{1FBEF}", ""},
    {"w", "\\x{897}\\x{CF3}\\x{ECE}\\x{1C89}-\\x{1C8A}\\x{A7CB}-\\x{A7CD}\\x{A7DA}-\\x{A7DC}\\x{105C0}-\\x{105F3}\\x{10D40}-\\x{10D65}\\x{10D69}-\\x{10D6D}\\x{10D6F}-\\x{10D85}\\x{10EC2}-\\x{10EC4}\\x{10EFC}-\\x{10EFF}\\x{1123F}-\\x{11241}\\x{11380}-\\x{11389}\\x{1138B}\\x{1138E}\\x{11390}-\\x{113B5}\\x{113B7}-\\x{113C0}\\x{113C2}\\x{113C5}\\x{113C7}-\\x{113CA}\\x{113CC}-\\x{113D3}\\x{113E1}-\\x{113E2}\\x{116D0}-\\x{116E3}\\x{11BC0}-\\x{11BE0}\\x{11BF0}-\\x{11BF9}\\x{11F00}-\\x{11F10}\\x{11F12}-\\x{11F3A}\\x{11F3E}-\\x{11F42}\\x{11F50}-\\x{11F5A}\\x{1342F}\\x{13440}-\\x{13455}\\x{13460}-\\x{143FA}\\x{16100}-\\x{16139}\\x{16D40}-\\x{16D6C}\\x{16D70}-\\x{16D79}\\x{18CFF}\\x{1B132}\\x{1B155}\\x{1CCF0}-\\x{1CCF9}\\x{1DF25}-\\x{1DF2A}\\x{1E030}-\\x{1E06D}\\x{1E08F}\\x{1E4D0}-\\x{1E4F9}\\x{1E5D0}-\\x{1E5FA}\\x{2B739}\\x{2EBF0}-\\x{2EE5D}\\x{31350}-\\x{323AF}", ""},
    {"d", "\\x{10D40}-\\x{10D49}\\x{116D0}-\\x{116E3}\\x{11BF0}-\\x{11BF9}\\x{11F50}-\\x{11F59}\\x{16130}-\\x{16139}\\x{16D70}-\\x{16D79}\\x{1CCF0}-\\x{1CCF9}\\x{1E4F0}-\\x{1E4F9}\\x{1E5F1}-\\x{1E5FA}", ""},
    {"Han", "\\x{2B739}\\x{2EBF0}-\\x{2EE5D}\\x{31350}-\\x{323AF}", ""},
    {"Alpha", "\\x{363}-\\x{36F}\\x{897}\\x{C04}\\x{CF3}\\x{F82}-\\x{F83}\\x{1C89}-\\x{1C8A}\\x{1DD3}-\\x{1DE6}\\x{A7CB}-\\x{A7CD}\\x{A7DA}-\\x{A7DC}\\x{105C0}-\\x{105F3}\\x{10D4A}-\\x{10D65}\\x{10D69}\\x{10D6F}-\\x{10D85}\\x{10EC2}-\\x{10EC4}\\x{10EFC}\\x{11080}-\\x{11081}\\x{1123F}-\\x{11241}\\x{11380}-\\x{11389}\\x{1138B}\\x{1138E}\\x{11390}-\\x{113B5}\\x{113B7}-\\x{113C0}\\x{113C2}\\x{113C5}\\x{113C7}-\\x{113CA}\\x{113CC}-\\x{113CD}\\x{113D1}\\x{113D3}\\x{11BC0}-\\x{11BE0}\\x{11F00}-\\x{11F10}\\x{11F12}-\\x{11F3A}\\x{11F3E}-\\x{11F40}\\x{1342F}\\x{13441}-\\x{13446}\\x{13460}-\\x{143FA}\\x{16100}-\\x{1612E}\\x{16D40}-\\x{16D6C}\\x{18CFF}\\x{1B132}\\x{1B155}\\x{1DF25}-\\x{1DF2A}\\x{1E030}-\\x{1E06D}\\x{1E08F}\\x{1E4D0}-\\x{1E4EB}\\x{1E5D0}-\\x{1E5ED}\\x{1E5F0}\\x{2B739}\\x{2EBF0}-\\x{2EE5D}\\x{31350}-\\x{323AF}", ""},
};

// Returns a pointer into the static table, or null both for a name it does not know and for a
// class without changes; the caller treats the two alike.
const ClassChange* class_change(std::string_view name) {
  // Oniguruma ignores case, spaces, '_' and '-' in property names.
  std::string key;
  for (char c : name) {
    if (c == ' ' || c == '_' || c == '-') continue;
    key += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  // Aliases have to be in the reduced form built above, lower case and without separators, or they
  // can never match: "Uppercase_Letter" is looked up as "uppercaseletter" and leads to "Lu".
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"l", "L"},   {"letter", "L"},  {"lu", "Lu"}, {"uppercaseletter", "Lu"},
      {"ll", "Ll"}, {"lowercaseletter", "Ll"},      {"lt", "Lt"}, {"titlecaseletter", "Lt"},
      {"lm", "Lm"}, {"modifierletter", "Lm"},       {"lo", "Lo"}, {"otherletter", "Lo"},
      {"m", "M"},   {"mark", "M"},    {"combiningmark", "M"},     {"mn", "Mn"},
      {"nonspacingmark", "Mn"},       {"mc", "Mc"}, {"spacingmark", "Mc"},
      {"me", "Me"}, {"enclosingmark", "Me"},        {"n", "N"},   {"number", "N"},
      {"nd", "Nd"}, {"decimalnumber", "Nd"},        {"digit", "Nd"}, {"nl", "Nl"},
      {"letternumber", "Nl"},         {"no", "No"}, {"othernumber", "No"},
      {"p", "P"},   {"punctuation", "P"},           {"punct", "P"}, {"s", "S"},
      {"symbol", "S"}, {"z", "Z"},    {"separator", "Z"},         {"han", "Han"},
      {"hani", "Han"}, {"alpha", "Alpha"},          {"alphabetic", "Alpha"},
      {"word", "w"}};
  for (auto [alias, canonical] : kAliases) {
    if (alias != key) continue;
    // A known alias can still have no row, in which case the search falls through to null.
    for (const ClassChange& c : kClassChanges) {
      if (c.name == canonical) return &c;
    }
  }
  return nullptr;
}

// `[class plus its additions minus its removals]`, negated when asked.
std::string widened(std::string_view escape, const ClassChange& c, bool negated) {
  // For No this gives `[\p{No}\x{1D2C0}-\x{1D2D3}]`. The original escape stays in the set, so only
  // the differences need listing.
  std::string set = "[";
  set += escape;
  set += c.added;
  set += "]";
  // `&&` intersects sets, so the removed code points are taken out of the union as a whole:
  // `[[\p{Mn}...]&&[^\x{1171E}]]`.
  if (!c.removed.empty()) set = "[" + set + "&&[^" + std::string(c.removed) + "]]";
  // Negating around the finished set inverts additions and removals along with the base class.
  return negated ? "[^" + set + "]" : set;
}

// `pattern` with each class escape (\p{..}, \P{..}, \w, \W, \d, \D)
// that changed since Unicode 14.0 replaced by its Unicode 16.0 set. Set
// syntax nests, so this holds inside brackets too.
std::string with_unicode_16_classes(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // Ordinary characters pass through, as does a lone backslash at the very end, which has no
    // partner to read.
    if (c != '\\' || i + 1 >= pattern.size()) {
      out += c;
      continue;
    }
    char e = pattern[i + 1];
    if ((e == 'p' || e == 'P') && i + 2 < pattern.size() && pattern[i + 2] == '{') {
      size_t close = pattern.find('}', i + 3);
      // Without a closing brace the escape is copied unchanged and left to Oniguruma to judge.
      if (close != std::string_view::npos) {
        std::string_view name = pattern.substr(i + 3, close - i - 3);
        bool negated = e == 'P';
        // `\p{^L}` means the same as `\P{L}`, and in `\P{^L}` the two negations cancel out.
        if (!name.empty() && name[0] == '^') {
          negated = !negated;
          name.remove_prefix(1);
        }
        if (const ClassChange* change = class_change(name)) {
          // The escape is rebuilt in its positive form without the "^", since widened() applies
          // the negation itself.
          out += widened("\\p{" + std::string(name) + "}", *change, negated);
          // `i` now rests on the closing brace, and the loop's increment steps past it.
          i = close;
          continue;
        }
      }
    } else if (e == 'w' || e == 'W' || e == 'd' || e == 'D') {
      // Setting bit 0x20 lowers an ASCII letter: 'W' (0x57) becomes 'w' (0x77). `e != lower` below
      // is then true just for the negated forms.
      const char lower = static_cast<char>(e | 0x20);
      const ClassChange* change = nullptr;
      for (const ClassChange& ch : kClassChanges) {
        if (ch.name == std::string_view(&lower, 1)) change = &ch;
      }
      if (change) {
        out += widened(std::string("\\") + lower, *change, e != lower);
        ++i;
        continue;
      }
    }
    // Other escapes are copied as a pair, so the second character is never read as the start of a
    // new escape. In `\\d`, an escaped backslash followed by a plain "d", the "d" is therefore not
    // taken for a digit class.
    out += c;
    out += e;
    ++i;
  }
  return out;
}

// `info` adds details such as the offending name to the message. The returned length is used
// because the text is taken by size, and a length of zero or less yields an empty string.
std::string error_text(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  int n = info ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
  return std::string(reinterpret_cast<char*>(buf), n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

struct Regex::Impl {
  // Null until a compile succeeds, which the destructor relies on.
  regex_t* re = nullptr;
  ~Impl() {
    if (re) onig_free(re);
  }
};

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  init_oniguruma();
  // Checked up front, because both the rewriting and Oniguruma's UTF-8 encoding work on the
  // pattern as well-formed text.
  if (!is_valid_utf8(pattern)) return std::unexpected("invalid pattern: not UTF-8");
  auto impl = std::make_shared<Impl>();
  OnigErrorInfo info;
  // Kept in a local until the end of the function: `info` can point into the pattern, and
  // error_text() reads it. Messages may therefore quote the rewritten pattern, not the caller's.
  const std::string source = with_unicode_16_classes(pattern);
  const auto* p = reinterpret_cast<const OnigUChar*>(source.data());
  // The Ruby syntax supports the nested sets and `&&` that widened() produces. In it `^` and `$`
  // match at line boundaries as well, not just at the ends of the text.
  int rc = onig_new(&impl->re, p, p + source.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                    ONIG_SYNTAX_RUBY, &info);
  if (rc != ONIG_NORMAL) {
    // After a failure there is nothing to own, and null keeps ~Impl from freeing it.
    impl->re = nullptr;
    return std::unexpected(error_text(rc, &info));
  }
  return Regex(std::move(impl));
}

std::expected<Regex, std::string> Regex::literal(std::string_view literal) {
  // A literal `\d` is escaped to `\\d`, which the class rewriting copies as a pair, so it still
  // matches a backslash and a "d".
  return compile(escape_regex(literal));
}

// Overwrites `out` with ranges in ascending order that do not overlap, which is what split_at()
// and apply_replace() build on.
void Regex::find_all(std::string_view text, std::vector<std::pair<size_t, size_t>>& out) const {
  out.clear();
  // A region per call keeps matching thread-safe: the compiled pattern is
  // only read.
  OnigRegion* region = onig_region_new();
  const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = start + text.size();
  size_t pos = 0;
  // `<=` permits one search at the very end, so empty text is searched too.
  while (pos <= text.size()) {
    // The search position moves while the string start stays at `start`, so lookbehind and anchors
    // still see the text before `pos`.
    int r = onig_search(impl_->re, start, end, start + pos, end, region, ONIG_OPTION_NONE);
    if (r < 0) break;  // ONIG_MISMATCH or a matching failure: no more matches
    size_t b = static_cast<size_t>(region->beg[0]);
    size_t e = static_cast<size_t>(region->end[0]);
    if (e == b) {
      // Empty matches split nothing; step over one character.
      if (b >= text.size()) break;
      // Advancing by a whole character keeps the next search on a character boundary. With `a*` on
      // "baa", the empty match at 0 moves `pos` to 1, the next search finds (1,3), and the empty
      // match at 3 ends the loop.
      size_t next = b;
      next_char(text, next);
      pos = next;
      continue;
    }
    out.emplace_back(b, e);
    pos = e;
  }
  // The 1 frees the region itself as well as its arrays. Both breaks lead here, so the loop must
  // not return directly.
  onig_region_free(region, 1);
}

std::string escape_regex(std::string_view pattern) {
  std::string out;
  for (char c : pattern) {
    switch (c) {
      case '\\': case '^': case '$': case '.': case '|': case '?': case '*': case '+':
      case '(': case ')': case '[': case ']': case '{': case '}': case '-': case '#':
      case ' ': case '\t': case '\n': case '\r':
        // Control characters are written as letter escapes instead of a backslash before the raw
        // character. `continue` here moves on to the next character of the enclosing loop and
        // skips the general case below.
        if (c == '\n') { out += "\\n"; continue; }
        if (c == '\r') { out += "\\r"; continue; }
        if (c == '\t') { out += "\\t"; continue; }
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace qiro::tokenizer::detail
