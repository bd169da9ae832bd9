#include "qiro/json/reader.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "qiro/os/utf8.h"

namespace qiro::json {

namespace {

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";

}  // namespace

std::string JsonReadError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

JsonReadError TextReader::error_at(size_t offset, std::string message) const {
  if (offset > text_.size()) offset = text_.size();
  // Positions are only needed on failure, so they are counted then.
  uint64_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonReadError{std::move(message), line, offset - line_start};
}

JsonReadError TextReader::error_on_byte(size_t index, std::string message) const {
  JsonReadError e = error_at(index, std::move(message));
  ++e.column;
  return e;
}

JsonReadError TextReader::error(std::string message) const { return error_at(pos_, std::move(message)); }

int TextReader::peek() {
  while (pos_ < text_.size() && is_blank(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  if (pos_ >= text_.size()) return -1;
  return static_cast<unsigned char>(text_[pos_]);
}

Result<void> TextReader::enter() {
  if (--budget_ <= 0) return std::unexpected(error("recursion limit exceeded"));
  return {};
}

JsonReadError TextReader::value_expected() {
  int c = peek();
  if (c < 0) return error(std::string(kEofValue));
  return error_on_byte(pos_, "expected value");
}

Result<void> TextReader::read_escape(std::string& out) {
  // pos_ is just past the backslash.
  if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofString)));
  char c = text_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(error("invalid escape"));
  }
  auto hex4 = [this]() -> Result<uint32_t> {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofString)));
      int h = hex_value(static_cast<unsigned char>(text_[pos_++]));
      if (h < 0) return std::unexpected(error("invalid escape"));
      v = v * 16 + static_cast<uint32_t>(h);
    }
    return v;
  };
  auto first = hex4();
  if (!first) return std::unexpected(first.error());
  uint32_t cp = *first;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("invalid unicode code point"));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofString)));
    if (text_[pos_] != '\\') return std::unexpected(error_on_byte(pos_, "unexpected end of hex escape"));
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofString)));
    if (text_[pos_] != 'u') return std::unexpected(error_on_byte(pos_, "unexpected end of hex escape"));
    ++pos_;
    auto second = hex4();
    if (!second) return std::unexpected(second.error());
    if (*second < 0xDC00 || *second > 0xDFFF) {
      return std::unexpected(error("lone leading surrogate in hex escape"));
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
  }
  append_utf8(out, cp);
  return {};
}

Result<std::string_view> TextReader::read_string(std::string& scratch) {
  ++pos_;  // opening quote
  const size_t start = pos_;
  bool escaped = false;
  const char* data = text_.data();
  const size_t size = text_.size();
  for (;;) {
    // Plain ASCII runs are the common case; copy them in one step.
    size_t run = pos_;
    while (run < size) {
      unsigned char c = static_cast<unsigned char>(data[run]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++run;
    }
    if (escaped) scratch.append(data + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= size) return std::unexpected(error(std::string(kEofString)));
    unsigned char c = static_cast<unsigned char>(data[pos_]);
    if (c == '"') {
      ++pos_;
      if (!escaped) return std::string_view(data + start, pos_ - 1 - start);
      return std::string_view(scratch);
    }
    if (c == '\\') {
      if (!escaped) {
        escaped = true;
        scratch.assign(data + start, pos_ - start);
      }
      ++pos_;
      if (auto r = read_escape(scratch); !r) return std::unexpected(r.error());
      continue;
    }
    if (c < 0x20) {
      return std::unexpected(
          error_on_byte(pos_, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // A multi-byte UTF-8 sequence: check it is well formed.
    const os::Utf8Lead lead = os::utf8_lead(c);
    const size_t need = lead.need;
    if (need == 0) return std::unexpected(error_on_byte(pos_, "invalid unicode code point"));
    for (size_t k = 1; k <= need; ++k) {
      if (pos_ + k >= size) return std::unexpected(error_at(size, std::string(kEofString)));
      if (!os::utf8_continuation_ok(lead, static_cast<unsigned>(k - 1), static_cast<unsigned char>(data[pos_ + k]))) {
        return std::unexpected(error_on_byte(pos_ + k, "invalid unicode code point"));
      }
    }
    if (escaped) scratch.append(data + pos_, need + 1);
    pos_ += need + 1;
  }
}

Result<Number> TextReader::read_number() {
  const char* data = text_.data();
  const size_t size = text_.size();
  const size_t start = pos_;
  bool negative = false;
  if (data[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= size) return std::unexpected(error(std::string(kEofValue)));
  uint64_t magnitude = 0;
  bool overflow = false;
  if (data[pos_] == '0') {
    ++pos_;
    if (pos_ < size && is_digit(data[pos_])) return std::unexpected(error_on_byte(pos_, "invalid number"));
  } else if (is_digit(data[pos_])) {
    while (pos_ < size && is_digit(data[pos_])) {
      uint64_t d = static_cast<uint64_t>(data[pos_] - '0');
      if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
      magnitude = magnitude * 10 + d;
      ++pos_;
    }
  } else {
    return std::unexpected(error_on_byte(pos_, "invalid number"));
  }
  bool is_float = false;
  if (pos_ < size && data[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= size) return std::unexpected(error(std::string(kEofValue)));
    if (!is_digit(data[pos_])) return std::unexpected(error_on_byte(pos_, "invalid number"));
    while (pos_ < size && is_digit(data[pos_])) ++pos_;
  }
  if (pos_ < size && (data[pos_] == 'e' || data[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < size && (data[pos_] == '+' || data[pos_] == '-')) ++pos_;
    if (pos_ >= size) return std::unexpected(error(std::string(kEofValue)));
    if (!is_digit(data[pos_])) return std::unexpected(error_on_byte(pos_, "invalid number"));
    while (pos_ < size && is_digit(data[pos_])) ++pos_;
  }
  if (!is_float && !overflow) {
    if (!negative) return Number::from_u64(magnitude);
    if (magnitude != 0 && magnitude <= (uint64_t{1} << 63)) {
      Number n;
      n.kind = NumberKind::kNegative;
      n.i = static_cast<int64_t>(0 - magnitude);
      return n;
    }
  }
  double value = 0;
  auto [end, ec] = std::from_chars(data + start, data + pos_, value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; only overflow is an
    // error (a tiny literal reads as zero or a subnormal).
    std::string copy(data + start, pos_ - start);
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) return std::unexpected(error("number out of range"));
  } else if (ec != std::errc() || end != data + pos_) {
    return std::unexpected(error("invalid number"));
  }
  return Number::from_f64(value);
}

Result<void> TextReader::read_literal(std::string_view word) {
  ++pos_;
  for (size_t k = 1; k < word.size(); ++k) {
    if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofValue)));
    if (text_[pos_] != word[k]) return std::unexpected(error_on_byte(pos_, "expected ident"));
    ++pos_;
  }
  return {};
}

Result<bool> TextReader::next_in_array() {
  int c = peek();
  if (c == ',') {
    ++pos_;
    if (peek() == ']') return std::unexpected(error_on_byte(pos_, "trailing comma"));
    return true;
  }
  if (c == ']') {
    ++pos_;
    return false;
  }
  if (c < 0) return std::unexpected(error(std::string(kEofList)));
  return std::unexpected(error_on_byte(pos_, "expected `,` or `]`"));
}

Result<bool> TextReader::next_in_object() {
  int c = peek();
  if (c == ',') {
    ++pos_;
    if (peek() == '}') return std::unexpected(error_on_byte(pos_, "trailing comma"));
    return true;
  }
  if (c == '}') {
    ++pos_;
    return false;
  }
  if (c < 0) return std::unexpected(error(std::string(kEofObject)));
  return std::unexpected(error_on_byte(pos_, "expected `,` or `}`"));
}

Result<std::string_view> TextReader::read_key(std::string& scratch) {
  int c = peek();
  if (c == '"') return read_string(scratch);
  if (c < 0) return std::unexpected(error(std::string(kEofObject)));
  return std::unexpected(error_on_byte(pos_, "key must be a string"));
}

Result<void> TextReader::read_colon() {
  int c = peek();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c < 0) return std::unexpected(error(std::string(kEofObject)));
  return std::unexpected(error_on_byte(pos_, "expected `:`"));
}

Result<Value> TextReader::read_value() {
  int c = peek();
  switch (c) {
    case 'n':
      if (auto r = read_literal("null"); !r) return std::unexpected(r.error());
      return Value();
    case 't':
      if (auto r = read_literal("true"); !r) return std::unexpected(r.error());
      return Value(true);
    case 'f':
      if (auto r = read_literal("false"); !r) return std::unexpected(r.error());
      return Value(false);
    case '"': {
      std::string scratch;
      auto s = read_string(scratch);
      if (!s) return std::unexpected(s.error());
      if (s->data() == scratch.data()) return Value(std::move(scratch));
      return Value(std::string(*s));
    }
    case '[': return read_array();
    case '{': return read_object();
    default:
      if (c == '-' || is_digit(c)) {
        auto n = read_number();
        if (!n) return std::unexpected(n.error());
        return Value(*n);
      }
      return std::unexpected(value_expected());
  }
}

Result<Value> TextReader::read_array() {
  ++pos_;
  if (auto r = enter(); !r) return std::unexpected(r.error());
  int c = peek();
  if (c == ']') {
    ++pos_;
    leave();
    return Value(Array());
  }
  if (c < 0) return std::unexpected(error(std::string(kEofList)));
  // Elements gather on a stack shared by all open arrays, so each array is
  // allocated once at its final size.
  const size_t base = values_.size();
  for (;;) {
    auto v = read_value();
    if (!v) return std::unexpected(v.error());
    values_.push_back(std::move(*v));
    auto more = next_in_array();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  leave();
  Array items(std::make_move_iterator(values_.begin() + static_cast<ptrdiff_t>(base)),
              std::make_move_iterator(values_.end()));
  values_.resize(base);
  return Value(std::move(items));
}

Result<Value> TextReader::read_object() {
  ++pos_;
  if (auto r = enter(); !r) return std::unexpected(r.error());
  int c = peek();
  if (c == '}') {
    ++pos_;
    leave();
    return Value(Object());
  }
  const size_t base = members_.size();
  std::string scratch;
  for (;;) {
    auto key = read_key(scratch);
    if (!key) return std::unexpected(key.error());
    std::string key_text(*key);
    if (auto r = read_colon(); !r) return std::unexpected(r.error());
    auto v = read_value();
    if (!v) return std::unexpected(v.error());
    members_.emplace_back(std::move(key_text), std::move(*v));
    auto more = next_in_object();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  leave();
  std::vector<Object::Member> members(
      std::make_move_iterator(members_.begin() + static_cast<ptrdiff_t>(base)),
      std::make_move_iterator(members_.end()));
  members_.resize(base);
  return Value(Object::from_members(std::move(members)));
}

Result<void> TextReader::skip_value() {
  // Iterative, with one byte per open container, so that a value nested
  // deeper than the recursion limit can still be read over.
  std::vector<char> open;
  std::string scratch;
  for (;;) {
    int c = peek();
    switch (c) {
      case 'n':
        if (auto r = read_literal("null"); !r) return r;
        break;
      case 't':
        if (auto r = read_literal("true"); !r) return r;
        break;
      case 'f':
        if (auto r = read_literal("false"); !r) return r;
        break;
      case '"':
        if (auto r = read_string(scratch); !r) return std::unexpected(r.error());
        break;
      case '[':
        ++pos_;
        if (peek() == ']') {
          ++pos_;
          break;
        }
        if (at_end()) return std::unexpected(error(std::string(kEofList)));
        open.push_back('[');
        continue;
      case '{':
        ++pos_;
        if (peek() == '}') {
          ++pos_;
          break;
        }
        if (auto k = read_key(scratch); !k) return std::unexpected(k.error());
        if (auto r = read_colon(); !r) return r;
        open.push_back('{');
        continue;
      default:
        if (c == '-' || is_digit(c)) {
          if (auto n = read_number(); !n) return std::unexpected(n.error());
          break;
        }
        return std::unexpected(value_expected());
    }
    // A value ended: close what ends with it.
    for (;;) {
      if (open.empty()) return {};
      if (open.back() == '[') {
        auto more = next_in_array();
        if (!more) return std::unexpected(more.error());
        if (*more) break;
      } else {
        auto more = next_in_object();
        if (!more) return std::unexpected(more.error());
        if (*more) {
          if (auto k = read_key(scratch); !k) return std::unexpected(k.error());
          if (auto r = read_colon(); !r) return r;
          break;
        }
      }
      open.pop_back();
    }
  }
}

Result<void> TextReader::finish() {
  if (peek() < 0) return {};
  return std::unexpected(error_on_byte(pos_, "trailing characters"));
}

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  if (text.size() > options.max_bytes) {
    return std::unexpected(JsonReadError{
        fmt::format("JSON text of {} bytes is larger than the limit of {} bytes", text.size(),
                    options.max_bytes),
        0, 0});
  }
  TextReader reader(text);
  auto v = reader.read_value();
  if (!v) return v;
  if (auto r = reader.finish(); !r) return std::unexpected(r.error());
  return v;
}

}  // namespace qiro::json
