/*
 * Implements a JSON tree and a recursive-descent parser that fills it. parse builds a Parser over
 * the text, document asks for one value, and value picks a reader by the first byte, with arrays
 * and objects calling value again for their contents. The readers share one position, which moves
 * forward past what they accept. The first failure stops the parse and travels back up as text
 * with the line and column of that position.
 */
#include "json_adapter.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace qiro::tokenizer::detail::json {

const Value* Object::find(std::string_view key) const {
  // Searches from the back, so when a key was added twice the last value wins. add itself keeps
  // both entries.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

void Object::add(std::string key, Value value) {
  members_.emplace_back(std::move(key), std::move(value));
}

std::optional<uint64_t> Value::as_u64() const {
  auto* n = std::get_if<Number>(&v_);
  // The limit is 2^53, past which a double no longer holds every integer exactly. Integral
  // reflects how the number was written, so 1.0 and 1e3 are refused, and so is -0 because of its
  // sign.
  if (!n || !n->integral || n->negative || n->value > 9007199254740992.0) return std::nullopt;
  return static_cast<uint64_t>(n->value);
}

std::optional<int64_t> Value::as_i64() const {
  auto* n = std::get_if<Number>(&v_);
  // Unlike as_u64 this accepts a minus sign, with the same 2^53 limit on both sides of zero.
  if (!n || !n->integral || std::fabs(n->value) > 9007199254740992.0) return std::nullopt;
  return static_cast<int64_t>(n->value);
}

std::optional<double> Value::as_f64() const {
  auto* n = std::get_if<Number>(&v_);
  if (!n) return std::nullopt;
  return n->value;
}

namespace {

// Bounds the call stack, since nested containers recurse through value. The outermost container
// has depth 1, so 128 levels parse and the 129th fails.
constexpr int kMaxDepth = 128;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Value, std::string> document() {
    auto v = value(0);
    if (!v) return v;
    skip_blanks();
    // Blanks may follow the value, but anything else means the text is not a single document.
    if (pos_ != text_.size()) return fail("trailing characters");
    return v;
  }

 private:
  std::unexpected<std::string> fail(std::string_view what) const {
    size_t line = 1, column = 0;
    for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return std::unexpected(fmt::format("{} at line {} column {}", what, line, column));
  }

  void skip_blanks() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  std::expected<Value, std::string> value(int depth) {
    skip_blanks();
    if (pos_ >= text_.size()) return fail("EOF while parsing a value");
    char c = text_[pos_];
    switch (c) {
      // Depth grows only on entering a container; scalars do not use it.
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': {
        std::string s;
        if (auto r = string(s); !r) return std::unexpected(r.error());
        return Value(std::move(s));
      }
      case 't': return literal("true", Value(true));
      case 'f': return literal("false", Value(false));
      case 'n': return literal("null", Value());
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return fail("expected value");
    }
  }

  std::expected<Value, std::string> literal(std::string_view word, Value v) {
    // Only the word itself is compared. For "truex" this accepts true, and the caller then fails
    // on the "x".
    if (text_.substr(pos_, word.size()) != word) return fail("expected value");
    pos_ += word.size();
    return v;
  }

  std::expected<Value, std::string> number() {
    size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
      negative = true;
      ++pos_;
    }
    // Advances over a run of digits and returns its length, so that zero tells the callers a
    // required digit is missing.
    auto digits = [&] {
      size_t s = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - s;
    };
    size_t int_start = pos_;
    size_t n = digits();
    if (n == 0) return fail("invalid number");
    // A lone 0 is fine, but 01 is not a JSON number.
    if (n > 1 && text_[int_start] == '0') return fail("invalid number");
    bool integral = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      integral = false;
      if (digits() == 0) return fail("invalid number");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      integral = false;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) return fail("invalid number");
    }
    // The grammar is checked before this point because strtod also takes forms JSON forbids, such
    // as hexadecimal or "inf". The copy gives it the terminating zero that a string_view lacks.
    std::string literal(text_.substr(start, pos_ - start));
    double d = std::strtod(literal.c_str(), nullptr);
    return Value(d, integral, negative);
  }

  static void put_utf8(std::string& out, uint32_t cp) {
    // The ranges choose one to four bytes, with six bits in each continuation byte. U+2581 takes
    // the third branch and gives E2 96 81.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::expected<uint32_t, std::string> hex4() {
    // One check covers all four reads below.
    if (pos_ + 4 > text_.size()) return fail("EOF while parsing a string");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return fail("invalid escape");
    }
    return v;
  }

  std::expected<void, std::string> string(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      size_t run = pos_;
      // Copies plain text in runs instead of byte by byte. The cast matters where char is signed:
      // bytes from 0x80 up would be negative and look like control characters.
      while (pos_ < text_.size() && text_[pos_] != '"' && text_[pos_] != '\\' &&
             static_cast<unsigned char>(text_[pos_]) >= 0x20)
        ++pos_;
      out.append(text_.substr(run, pos_ - run));
      if (pos_ >= text_.size()) return fail("EOF while parsing a string");
      char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
      ++pos_;
      if (pos_ >= text_.size()) return fail("EOF while parsing a string");
      char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hi = hex4();
          if (!hi) return std::unexpected(hi.error());
          uint32_t cp = *hi;
          // A code point above U+FFFF is written as two escapes, a high and a low surrogate, which
          // must be adjacent. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          if (cp >= 0xD800 && cp < 0xDC00) {
            if (text_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape");
            pos_ += 2;
            auto lo = hex4();
            if (!lo) return std::unexpected(lo.error());
            if (*lo < 0xDC00 || *lo >= 0xE000) return fail("invalid unicode code point");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            return fail("invalid unicode code point");
          }
          put_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
    }
  }

  std::expected<Value, std::string> array(int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++pos_;
    Array items;
    skip_blanks();
    // The empty array is handled here because the loop expects a value first. For the same reason
    // "[1,]" fails: after the comma, value rejects the bracket.
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return Value(std::move(items));
    }
    while (true) {
      auto v = value(depth);
      if (!v) return v;
      items.push_back(std::move(*v));
      skip_blanks();
      if (pos_ >= text_.size()) return fail("EOF while parsing a list");
      char c = text_[pos_++];
      if (c == ']') return Value(std::move(items));
      if (c != ',') return fail("expected `,` or `]`");
    }
  }

  std::expected<Value, std::string> object(int depth) {
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    ++pos_;
    Object members;
    skip_blanks();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return Value(std::move(members));
    }
    while (true) {
      skip_blanks();
      if (pos_ >= text_.size()) return fail("EOF while parsing an object");
      // This also rejects a trailing comma, since the closing brace is then found where a key must
      // start.
      if (text_[pos_] != '"') return fail("key must be a string");
      std::string key;
      if (auto r = string(key); !r) return std::unexpected(r.error());
      skip_blanks();
      if (pos_ >= text_.size() || text_[pos_] != ':') return fail("expected `:`");
      ++pos_;
      auto v = value(depth);
      if (!v) return v;
      members.add(std::move(key), std::move(*v));
      skip_blanks();
      if (pos_ >= text_.size()) return fail("EOF while parsing an object");
      char c = text_[pos_++];
      if (c == '}') return Value(std::move(members));
      if (c != ',') return fail("expected `,` or `}`");
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::expected<Value, std::string> parse(std::string_view text) {
  return Parser(text).document();
}

}  // namespace qiro::tokenizer::detail::json
