/*
 * Turns JSON text into a Value tree, or steps over a value without building it, by moving one
 * cursor, pos_, through the input. parse checks the size limit, lets scan_sizes count what each
 * container holds, reads one value recursively and then requires that nothing but blanks is left.
 * The counts are stored in the order of the opening brackets, so read_array and read_object have
 * to take them in that same order. Containers without a usable count gather their contents on
 * stacks shared by the open containers. Failures come back as a JsonReadError whose line and
 * column are worked out from a byte offset.
 */
#include "qiro/json/reader.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#ifdef __AVX2__
#include <immintrin.h>
#endif

#include "key_order.h"
#include "qiro/base/try.h"
#include "qiro/os/utf8.h"

namespace qiro::json {

namespace {

// Bytes that a string run copies as they are: not a quote, backslash,
// control character or the start of a multi-byte sequence.
constexpr auto kPlainStringByte = [] {
  // Indexed by the byte as unsigned. 0x7F counts as plain, since the loop runs up to 0x80.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// The end of the run of plain string bytes that starts at `pos`.
size_t plain_run_end(const char* data, size_t pos, size_t size) {
#ifdef __AVX2__
  // 32 bytes at a time: a byte ends the run when it is a quote, a
  // backslash, below 0x20 or at least 0x80 (negative as a signed byte).
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i space = _mm256_set1_epi8(0x20);
  // A block is loaded while 32 whole bytes remain, so the load does not read past the text; the
  // table loop below finishes the tail.
  while (pos + 32 <= size) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + pos));
    // The comparison is signed, so 0x20 > v holds for 0x00 to 0x1F and also for 0x80 to 0xFF,
    // which one test thus covers.
    const __m256i stop = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
        _mm256_cmpgt_epi8(space, v));
    const uint32_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(stop));
    // Bit k of the mask stands for byte k, so the lowest set bit is the first stop: a mask of
    // 0b1000 gives pos + 3. The zero test must come first because __builtin_ctz(0) is undefined.
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(mask));
    pos += 32;
  }
#endif
  while (pos < size && kPlainStringByte[static_cast<unsigned char>(data[pos])]) ++pos;
  return pos;
}

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Takes an int so that the -1 for end of input can be passed in and is simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The value 0 to 15 of a hex digit in either case, or -1 for another byte, which read_escape turns
// into an error.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one code point as one to four bytes. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 |
// 0x02 and 0x80 | 0x2C give E2 82 AC. Surrogates are not checked for here; read_escape has
// rejected or combined them before the call.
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

// The column is the number of bytes between the line's start and offset. With offset just past a
// consumed byte, that is the 1-based column of that byte; right after a newline it is 0.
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

// For a byte that has been looked at but not consumed. In `[1,]` the bracket has index 3, error_at
// gives column 3, and the added one makes it column 4.
JsonReadError TextReader::error_on_byte(size_t index, std::string message) const {
  JsonReadError e = error_at(index, std::move(message));
  ++e.column;
  return e;
}

JsonReadError TextReader::error(std::string message) const { return error_at(pos_, std::move(message)); }

// Leaves pos_ on the byte it returns, so callers can consume it with ++pos_ or report it with
// error_on_byte(pos_). The byte is widened as unsigned, which keeps 0xFF distinct from the -1 for
// end of input.
int TextReader::peek_past_blanks() {
  while (pos_ < text_.size() && is_blank(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  if (pos_ >= text_.size()) return -1;
  return static_cast<unsigned char>(text_[pos_]);
}

Result<void> TextReader::enter() {
  // The budget is charged before the test, so the container that brings it to 0 is refused: with 3
  // left, two more levels open and the third fails. Callers have already consumed the bracket, so
  // the error column is the bracket's.
  if (--budget_ <= 0) return std::unexpected(error("recursion limit exceeded"));
  return {};
}

// The error for a position where no value can start; end of input gets its own message.
JsonReadError TextReader::value_expected() {
  int c = peek();
  if (c < 0) return error(std::string(kEofValue));
  return error_on_byte(pos_, "expected value");
}

// Decodes one escape and appends the result to out. Bytes are consumed before they are judged, so
// error() reports the column of the offending byte itself.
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
  // Reads exactly four hex digits, most significant first; `20AC` builds up as 2, 0x20, 0x20A,
  // 0x20AC.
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
  QIRO_TRY(first, hex4());
  uint32_t cp = first;
  // A trailing surrogate cannot come first, as it has no leading half to combine with.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("invalid unicode code point"));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofString)));
    if (text_[pos_] != '\\') return std::unexpected(error_on_byte(pos_, "unexpected end of hex escape"));
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofString)));
    if (text_[pos_] != 'u') return std::unexpected(error_on_byte(pos_, "unexpected end of hex escape"));
    ++pos_;
    QIRO_TRY(second, hex4());
    if (second < 0xDC00 || second > 0xDFFF) {
      return std::unexpected(error("lone leading surrogate in hex escape"));
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (second - 0xDC00);
  }
  append_utf8(out, cp);
  return {};
}

// Expects pos_ on the opening quote. Without escapes the result is a view into the input and
// scratch is untouched; with escapes it is a view of scratch, which the next read_string given the
// same scratch may overwrite. Callers must copy the text before that.
Result<std::string_view> TextReader::read_string(std::string& scratch) {
  ++pos_;  // opening quote
  const size_t start = pos_;
  bool escaped = false;
  const char* data = text_.data();
  const size_t size = text_.size();
  for (;;) {
    // Plain ASCII runs are the common case; copy them in one step.
    size_t run = pos_;
    run = plain_run_end(data, run, size);
    if (escaped) scratch.append(data + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= size) return std::unexpected(error(std::string(kEofString)));
    unsigned char c = static_cast<unsigned char>(data[pos_]);
    if (c == '"') {
      ++pos_;
      // pos_ is past the closing quote, so one is taken off. For `"ab"` at index 0, start is 1 and
      // pos_ is 4, giving length 2.
      if (!escaped) return std::string_view(data + start, pos_ - 1 - start);
      return std::string_view(scratch);
    }
    if (c == '\\') {
      // At the first escape the text so far moves to scratch, and from then on runs and multi-byte
      // sequences are appended too. For `ab\ncd`, scratch goes from `ab` to `ab` plus a newline,
      // and then gets `cd`.
      if (!escaped) {
        escaped = true;
        scratch.assign(data + start, pos_ - start);
      }
      ++pos_;
      QIRO_TRY_VOID(read_escape(scratch));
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
    // need counts the bytes after the lead, so the sequence is need + 1 bytes long. Each is
    // checked against the lead and its place; a sequence cut off by the end of the text is
    // reported at the end, not at the lead.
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

// Expects pos_ on a `-` or a digit, as its callers have checked. It walks the grammar by hand
// while summing the integer part, then picks the kind: unsigned, negative, or double for
// fractions, exponents and integers that fit neither 64-bit form.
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
    // A leading zero must stand alone, so `01` fails on the 1, while `0`, `0.5` and `0e1` go on.
    if (pos_ < size && is_digit(data[pos_])) return std::unexpected(error_on_byte(pos_, "invalid number"));
  } else if (is_digit(data[pos_])) {
    while (pos_ < size && is_digit(data[pos_])) {
      uint64_t d = static_cast<uint64_t>(data[pos_] - '0');
      // Tests before multiplying whether magnitude * 10 + d would pass UINT64_MAX. At
      // 1844674407370955161 a further 5 just fits and a 6 does not. After an overflow the wrapped
      // magnitude is no longer used, but the digits are still consumed for the conversion to
      // double.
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
    // The bound is 2^63, one more than INT64_MAX, so that -9223372036854775808 stays an integer.
    // `-0` is left to the double path, since an integer zero would lose its sign.
    if (magnitude != 0 && magnitude <= (uint64_t{1} << 63)) {
      Number n;
      n.kind = NumberKind::kNegative;
      // Negated as unsigned, because 2^63 has no positive int64_t to negate.
      n.i = static_cast<int64_t>(0 - magnitude);
      return n;
    }
  }
  double value = 0;
  // Converts the whole literal, sign included, and must stop exactly where the grammar walk
  // stopped.
  auto [end, ec] = std::from_chars(data + start, data + pos_, value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; only overflow is an
    // error (a tiny literal reads as zero or a subnormal).
    std::string copy(data + start, pos_ - start);
    // strtod needs a terminated string, hence the copy. It tells the two cases apart by its
    // result: 1e400 gives infinity and is an error, 1e-400 gives 0 and is accepted.
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) return std::unexpected(error("number out of range"));
  } else if (ec != std::errc() || end != data + pos_) {
    return std::unexpected(error("invalid number"));
  }
  return Number::from_f64(value);
}

// Steps over the first byte unchecked, because the caller chose the word by it. What follows the
// word is not looked at: in `nullx` the x is left for the next structural check or finish.
Result<void> TextReader::read_literal(std::string_view word) {
  ++pos_;
  for (size_t k = 1; k < word.size(); ++k) {
    if (pos_ >= text_.size()) return std::unexpected(error(std::string(kEofValue)));
    if (text_[pos_] != word[k]) return std::unexpected(error_on_byte(pos_, "expected ident"));
    ++pos_;
  }
  return {};
}

// Called after an element. True means a comma was consumed and another element must follow; false
// means the closing bracket was consumed and the array is done.
Result<bool> TextReader::next_in_array() {
  int c = peek();
  if (c == ',') {
    ++pos_;
    // Looked for here so that `[1,]` is reported as a trailing comma at the bracket, not as a
    // missing value.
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

// The counterpart of next_in_array for members; after true the caller goes on with read_key.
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

// The returned view has the same lifetime limits as read_string's, so a caller that needs the key
// copies it before reusing scratch.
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

// Picks the reader by the first byte after blanks. Arrays and objects recurse back into this
// method, with enter() bounding the depth.
Result<Value> TextReader::read_value() {
  int c = peek();
  switch (c) {
    case 'n':
      QIRO_TRY_VOID(read_literal("null"));
      return Value();
    case 't':
      QIRO_TRY_VOID(read_literal("true"));
      return Value(true);
    case 'f':
      QIRO_TRY_VOID(read_literal("false"));
      return Value(false);
    case '"': {
      std::string scratch;
      QIRO_TRY(s, read_string(scratch));
      return Value(s);
    }
    case '[': return read_array();
    case '{': return read_object();
    default:
      if (c == '-' || is_digit(c)) {
        QIRO_TRY(n, read_number());
        return Value(n);
      }
      return std::unexpected(value_expected());
  }
}

// Expects pos_ on the opening bracket. A counted array fills a vector reserved for it; one with a
// zero count that still has content goes through the shared stack.
Result<Value> TextReader::read_array() {
  ++pos_;
  QIRO_TRY_VOID(enter());
  // Taken before anything else, so the counts stay in step with the
  // containers, empty ones included.
  const size_t size = take_size();
  int c = peek();
  if (c == ']') {
    ++pos_;
    leave();
    return Value(Array());
  }
  if (c < 0) return std::unexpected(error(std::string(kEofList)));
  if (size != 0) {
    Array items;
    // The count is just a capacity. If the scan stopped early it may be too low, and push_back
    // then grows the vector.
    items.reserve(size);
    for (;;) {
      QIRO_TRY(v, read_value());
      items.push_back(std::move(v));
      QIRO_TRY(more, next_in_array());
      if (!more) break;
    }
    leave();
    return Value(std::move(items));
  }
  // Elements gather on a stack shared by all open arrays, so each array is
  // allocated once at its final size.
  const size_t base = values_.size();
  for (;;) {
    QIRO_TRY(v, read_value());
    values_.push(std::move(v));
    QIRO_TRY(more, next_in_array());
    if (!more) break;
  }
  leave();
  // Taken after the last push, when the stack's storage no longer changes for this array.
  Value* first = values_.data() + base;
  Value* last = values_.data() + values_.size();
  Value result{Array(std::make_move_iterator(first), std::make_move_iterator(last))};
  // Drops the moved-from elements and gives the stack back to the enclosing array.
  values_.truncate(base);
  return result;
}

// Built like read_array, with a counted path and a stack path. Both end with members sorted by key
// and the last of repeated keys kept, so `{"a":1,"a":2}` holds a single member with value 2.
Result<Value> TextReader::read_object() {
  ++pos_;
  QIRO_TRY_VOID(enter());
  const size_t size = take_size();
  int c = peek();
  if (c == '}') {
    ++pos_;
    leave();
    return Value(Object());
  }
  std::string scratch;
  if (size != 0) {
    Object o;
    o.members_.reserve(size);
    for (;;) {
      QIRO_TRY(key, read_key(scratch));
      // Copied now because the key may be a view of scratch, which the next key in this object
      // reuses.
      std::string key_text(key);
      QIRO_TRY_VOID(read_colon());
      QIRO_TRY(v, read_value());
      o.members_.emplace_back(std::move(key_text), std::move(v));
      QIRO_TRY(more, next_in_object());
      if (!more) break;
    }
    leave();
    // Members were appended in document order; Object's lookups use binary search and need them
    // sorted.
    o.sort_members();
    return Value(std::move(o));
  }
  const size_t base = members_.size();
  for (;;) {
    QIRO_TRY(key, read_key(scratch));
    Value key_text(key);
    QIRO_TRY_VOID(read_colon());
    QIRO_TRY(v, read_value());
    members_.push(detail::PendingMember{std::move(key_text), std::move(v)});
    QIRO_TRY(more, next_in_object());
    if (!more) break;
  }
  leave();
  detail::PendingMember* first = members_.data() + base;
  const size_t n = members_.size() - base;
  // Yields positions relative to first. The keys are read in place, so nothing may be pushed or
  // moved until the order is known.
  const auto keep = detail::key_order(n, [first](size_t i) { return *first[i].key.as_string(); });
  Object o;
  o.members_.reserve(keep.size());
  for (uint32_t i : keep) o.members_.emplace_back(std::string(*first[i].key.as_string()), std::move(first[i].value));
  members_.truncate(base);
  return Value(std::move(o));
}

// Checks the syntax as strictly as read_value but builds no tree. In `[{"a":1}]` both containers
// are put on open, the 1 ends a value, and the inner loop then closes the object and the array in
// turn.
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
        QIRO_TRY_VOID(read_string(scratch));
        break;
      case '[':
        ++pos_;
        // An empty container is itself a finished value, so it is not put on the stack.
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
        // The first key and colon are read before looping, so the outer loop starts at a value in
        // objects just as in arrays.
        QIRO_TRY_VOID(read_key(scratch));
        if (auto r = read_colon(); !r) return r;
        open.push_back('{');
        continue;
      default:
        if (c == '-' || is_digit(c)) {
          QIRO_TRY_VOID(read_number());
          break;
        }
        return std::unexpected(value_expected());
    }
    // A value ended: close what ends with it.
    for (;;) {
      // With no container left open, the value that just ended is the one to be skipped.
      if (open.empty()) return {};
      if (open.back() == '[') {
        QIRO_TRY(more, next_in_array());
        if (more) break;
      } else {
        QIRO_TRY(more, next_in_object());
        if (more) {
          QIRO_TRY_VOID(read_key(scratch));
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

namespace {

// The position of the next quote or backslash at or after `pos`, or `size`.
size_t quote_or_backslash(const char* data, size_t pos, size_t size) {
#ifdef __AVX2__
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  while (pos + 32 <= size) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + pos));
    const uint32_t mask = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash))));
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(mask));
    pos += 32;
  }
#endif
  while (pos < size && data[pos] != '"' && data[pos] != '\\') ++pos;
  return pos;
}

}  // namespace

// Fills sizes_ with one count per opening bracket, in document order. It does not validate:
// malformed text may be miscounted, and the reader that follows reports the error. For `[1,[2,3]]`
// the counts are 2 and 2.
void TextReader::scan_sizes() {
  // An array's size is the number of values that start in it at its own
  // level; an object's is the number of colons at its own level. Scanning
  // stops at the nesting limit; the containers after that get no count.
  struct Open {
    size_t index;
    bool array;
    // For arrays: set at the opening bracket and after a comma, and cleared by the first byte of a
    // value, so a word such as `true` is counted once.
    bool expect_value;
  };
  std::vector<Open> open;
  const char* data = text_.data();
  const size_t size = text_.size();
  size_t i = 0;
  while (i < size) {
    const char c = data[i];
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      ++i;
      continue;
    }
    // Runs before the switch, so a nested container is counted in its parent before it is pushed
    // as the current one.
    if (!open.empty() && open.back().array && open.back().expect_value && c != ']' && c != ',') {
      ++sizes_[open.back().index];
      open.back().expect_value = false;
    }
    switch (c) {
      case '"':
        ++i;
        for (;;) {
          // Strings are stepped over whole, so brackets, commas and colons inside them are not
          // counted. A backslash as the last byte moves i past size; the search then returns i
          // unchanged and the size test ends the loop.
          i = quote_or_backslash(data, i, size);
          if (i >= size || data[i] == '"') break;
          i += 2;  // a backslash and the byte it escapes
        }
        ++i;
        continue;
      case '[':
      case '{':
        if (open.size() >= static_cast<size_t>(kMaxDepth)) return;
        open.push_back(Open{sizes_.size(), c == '[', c == '['});
        sizes_.push_back(0);
        break;
      case ']':
      case '}':
        if (!open.empty()) open.pop_back();
        break;
      case ',':
        if (!open.empty() && open.back().array) open.back().expect_value = true;
        break;
      case ':':
        if (!open.empty() && !open.back().array) ++sizes_[open.back().index];
        break;
      default: break;
    }
    ++i;
  }
}

// The limit is checked before the text is read. scan_sizes must run before read_value, which
// consumes its counts, and finish rejects anything after the first value.
Result<Value> parse(std::string_view text, const ParseOptions& options) {
  if (text.size() > options.max_bytes) {
    return std::unexpected(JsonReadError{
        fmt::format("JSON text of {} bytes is larger than the limit of {} bytes", text.size(),
                    options.max_bytes),
        0, 0});
  }
  TextReader reader(text);
  reader.scan_sizes();
  auto v = reader.read_value();
  if (!v) return v;
  QIRO_TRY_VOID(reader.finish());
  return v;
}

}  // namespace qiro::json
