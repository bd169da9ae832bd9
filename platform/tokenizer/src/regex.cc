#include "regex.h"

#include <mutex>

#include <oniguruma.h>

#include "unicode.h"

namespace qiro::tokenizer::detail {

namespace {

void init_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

std::string error_text(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  int n = info ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
  return std::string(reinterpret_cast<char*>(buf), n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace

struct Regex::Impl {
  regex_t* re = nullptr;
  ~Impl() {
    if (re) onig_free(re);
  }
};

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  init_oniguruma();
  if (!is_valid_utf8(pattern)) return std::unexpected("invalid pattern: not UTF-8");
  auto impl = std::make_shared<Impl>();
  OnigErrorInfo info;
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&impl->re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                    ONIG_SYNTAX_RUBY, &info);
  if (rc != ONIG_NORMAL) {
    impl->re = nullptr;
    return std::unexpected(error_text(rc, &info));
  }
  return Regex(std::move(impl));
}

std::expected<Regex, std::string> Regex::literal(std::string_view literal) {
  return compile(escape_regex(literal));
}

void Regex::find_all(std::string_view text, std::vector<std::pair<size_t, size_t>>& out) const {
  out.clear();
  // A region per call keeps matching thread-safe: the compiled pattern is
  // only read.
  OnigRegion* region = onig_region_new();
  const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = start + text.size();
  size_t pos = 0;
  while (pos <= text.size()) {
    int r = onig_search(impl_->re, start, end, start + pos, end, region, ONIG_OPTION_NONE);
    if (r < 0) break;  // ONIG_MISMATCH or a matching failure: no more matches
    size_t b = static_cast<size_t>(region->beg[0]);
    size_t e = static_cast<size_t>(region->end[0]);
    if (e == b) {
      // Empty matches split nothing; step over one character.
      if (b >= text.size()) break;
      size_t next = b;
      next_char(text, next);
      pos = next;
      continue;
    }
    out.emplace_back(b, e);
    pos = e;
  }
  onig_region_free(region, 1);
}

std::string escape_regex(std::string_view pattern) {
  std::string out;
  for (char c : pattern) {
    switch (c) {
      case '\\': case '^': case '$': case '.': case '|': case '?': case '*': case '+':
      case '(': case ')': case '[': case ']': case '{': case '}': case '-': case '#':
      case ' ': case '\t': case '\n': case '\r':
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
