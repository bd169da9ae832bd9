/*
 * Reads and writes safetensors data: an 8-byte length, a JSON header naming each tensor's dtype,
 * shape and byte range, then the raw tensor bytes. parse_safetensors takes the length, has
 * HeaderReader turn the JSON into entries, and accepts the result only if check_tiling finds that
 * the ranges cover the data section exactly. SafetensorsFile pairs such a header with the mapping
 * it came from and makes tensors out of it on request, relying on the bounds checked during
 * parsing. SafetensorsSet joins several files under one table of names. In the other direction,
 * serialize_safetensors builds the whole image in memory and write_bytes_atomically puts it on
 * disk through a temporary file.
 */
#include "qiro/tensor/safetensors.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "internal.h"
#include "qiro/base/try.h"

namespace qiro::tensor {
namespace {

// The inverse of safetensors_dtype_name, so a type added to one belongs in the other too. A
// spelling not listed gives nullopt, which entry() reports as an unsupported dtype.
std::optional<DType> dtype_from_safetensors(std::string_view s) {
  if (s == "U8") return DType::kU8;
  if (s == "U32") return DType::kU32;
  if (s == "I64") return DType::kI64;
  if (s == "F16") return DType::kF16;
  if (s == "BF16") return DType::kBF16;
  if (s == "F32") return DType::kF32;
  if (s == "F64") return DType::kF64;
  return std::nullopt;
}

// Bytes a std::map node costs beyond its value (links, colour, allocator
// header), for the memory accounting below.
constexpr uint64_t kMapNodeOverhead = 48;

// Heap bytes a std::string of `n` characters holds beyond the object.
uint64_t string_heap(size_t n) { return n > 15 ? n + 1 : 0; }

// Reads the JSON header straight into its records: the root object key by
// key, each tensor entry into a SafetensorsEntry and the metadata into
// strings. Values the format does not use are checked and skipped without
// being stored, and every record is charged against a budget proportional
// to the header's length, so a header cannot cost more memory than a small
// multiple of its size.
class HeaderReader {
 public:
  // Keeps a view of s, so the text must outlive the reader; keys and values are copied into the
  // records. data_size is the length of the section after the header, against which entry() checks
  // the offsets.
  HeaderReader(std::string_view s, uint64_t data_size)
      : s_(s),
        data_size_(data_size),
        budget_(kSafetensorsHeaderMemoryFactor * uint64_t(s.size()) + kSafetensorsHeaderMemorySlack) {}

  Result<SafetensorsHeader> document() {
    SafetensorsHeader h;
    skip_ws();
    if (pos_ >= s_.size() || s_[pos_] != '{') {
      // A malformed value fails here with its byte position, so the message below is left for
      // well-formed JSON of another kind, such as an array.
      QIRO_TRY_VOID(skip_value(0));
      return make_error("header is not a JSON object");
    }
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
    } else {
      for (;;) {
        skip_ws();
        if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a key");
        QIRO_TRY(key, string());
        QIRO_TRY_VOID(colon());
        if (key == "__metadata__") {
          QIRO_TRY_VOID(metadata(h));
        } else {
          // The entry is charged once its size is known and before it enters the map. Its shape is
          // already bounded by the axis limit while it is being parsed.
          QIRO_TRY(e, entry(key));
          if (auto c = charge(kMapNodeOverhead + sizeof(std::pair<const std::string, SafetensorsEntry>) +
                              string_heap(key.size()) + e.shape.capacity() * sizeof(int64_t));
              !c) {
            return std::unexpected(c.error());
          }
          if (!h.entries.emplace(std::move(key), std::move(e)).second) {
            return make_error(fmt::format("tensor \"{}\" appears twice", key));
          }
        }
        QIRO_TRY(more, next_member());
        // After a comma the loop starts again and insists on a quote, so a comma before the
        // closing brace is an error.
        if (!more) break;
      }
    }
    // Whitespace after the closing brace is accepted, which the writer depends on: it pads the
    // header with spaces.
    skip_ws();
    if (pos_ != s_.size()) return fail("trailing characters");
    return h;
  }

 private:
  // Bounds the recursion of skip_value, and so the stack a nested header can use. A value at depth
  // 16 is still read, one at 17 is refused.
  static constexpr int kMaxDepth = 16;

  // The position counts from the start of the JSON text, not of the file, whose 8 length bytes
  // come before it. It is where reading stopped, which can be just past the offending character.
  std::unexpected<Error> fail(std::string_view what) const {
    return make_error(fmt::format("bad JSON header at byte {}: {}", pos_, what));
  }

  // used_ only grows: nothing is given back when a later metadata value replaces an earlier one.
  // Reaching the budget exactly is allowed.
  Result<void> charge(uint64_t bytes) {
    used_ += bytes;
    if (used_ > budget_) {
      return make_error(fmt::format(
          "header of {} bytes needs more than {} bytes of memory (entries too many or too small)",
          s_.size(), budget_));
    }
    return {};
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  Result<void> colon() {
    skip_ws();
    if (pos_ >= s_.size() || s_[pos_] != ':') return fail("expected :");
    ++pos_;
    return {};
  }

  // After a member of an object: true when another follows, false at '}'.
  Result<bool> next_member() {
    skip_ws();
    if (pos_ >= s_.size()) return fail("unterminated object");
    char c = s_[pos_++];
    if (c == '}') return false;
    if (c != ',') return fail("expected , or }");
    return true;
  }

  // After an element of an array: true when another follows, false at ']'.
  Result<bool> next_element() {
    skip_ws();
    if (pos_ >= s_.size()) return fail("unterminated array");
    char c = s_[pos_++];
    if (c == ']') return false;
    if (c != ',') return fail("expected , or ]");
    return true;
  }

  // True (and past the bracket) when the array or object just opened is
  // empty.
  bool closes(char close) {
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == close) {
      ++pos_;
      return true;
    }
    return false;
  }

  // A JSON number; its value when it is an integer that fits int64.
  Result<std::optional<int64_t>> number() {
    size_t start = pos_;
    auto digits = [&] {
      size_t b = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ > b;
    };
    // Callers come here only after seeing '-' or a digit at pos_, so this read is in bounds.
    if (s_[pos_] == '-') ++pos_;
    // JSON allows no leading zeros. For "01" the number ends after the 0, and the caller then
    // fails on the 1, where it expects a comma or a closing bracket.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return fail("bad number");
    }
    bool integral = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      integral = false;
      if (!digits()) return fail("bad number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      integral = false;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return fail("bad number");
    }
    // A fraction or exponent makes the number valid but not an integer, even for 2.0 or 1e3, so a
    // shape or offset written that way is refused by entry().
    if (!integral) return std::optional<int64_t>();
    int64_t v = 0;
    // The range check also applies to integers in skipped members: one that does not fit int64
    // fails the whole header.
    auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, v);
    if (ec != std::errc() || end != s_.data() + pos_) return fail("integer out of range");
    return std::optional<int64_t>(v);
  }

  // Checks the value at pos_ and steps over it, storing nothing.
  Result<void> skip_value(int depth) {
    if (depth > kMaxDepth) return fail("nested too deeply");
    skip_ws();
    if (pos_ >= s_.size()) return fail("unexpected end");
    char c = s_[pos_];
    if (c == '{' || c == '[') {
      ++pos_;
      char close = c == '{' ? '}' : ']';
      // Empty containers are settled here because the loop asks for a member after every comma, so
      // [] passes and [1,] does not.
      if (closes(close)) return {};
      for (;;) {
        if (c == '{') {
          skip_ws();
          if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a key");
          if (auto k = skip_string(); !k) return k;
          if (auto k = colon(); !k) return k;
        }
        if (auto v = skip_value(depth + 1); !v) return v;
        auto more = c == '{' ? next_member() : next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
      }
    }
    if (c == '"') return skip_string();
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto n = number();
      if (!n) return std::unexpected(n.error());
      return {};
    }
    // Only the literal itself is matched. In "truex" the x is left over and is refused by whatever
    // the caller expects next.
    for (std::string_view lit : {"true", "false", "null"}) {
      if (s_.substr(pos_, lit.size()) == lit) {
        pos_ += lit.size();
        return {};
      }
    }
    return fail("unexpected character");
  }

  // Accepts the same escape letters as string() but builds no text, so skipped strings cost no
  // memory and need no charge. pos_ must be at the opening quote.
  Result<void> skip_string() {
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return {};
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') continue;
      if (pos_ >= s_.size()) break;
      char e = s_[pos_++];
      if (e == 'u') {
        QIRO_TRY_VOID(hex4());
      } else if (!std::strchr("\"\\/bfnrt", e) || e == 0) {
        return fail("bad escape");
      }
    }
    return fail("unterminated string");
  }

  // Decodes a string into UTF-8, with pos_ at the opening quote on entry and past the closing one
  // on success. Bytes from 0x20 up, other than the quote and the backslash, are copied as they
  // are, so UTF-8 already in the header passes through without being validated.
  Result<std::string> string() {
    ++pos_;  // opening quote
    std::string out;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) break;
      char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          QIRO_TRY(cp, hex4());
          uint32_t code = cp;
          if (code >= 0xd800 && code < 0xdc00) {
            if (s_.substr(pos_, 2) != "\\u") return fail("lone surrogate");
            pos_ += 2;
            QIRO_TRY(lo, hex4());
            if (lo < 0xdc00 || lo >= 0xe000) return fail("bad surrogate pair");
            code = 0x10000 + ((code - 0xd800) << 10) + (lo - 0xdc00);
          } else if (code >= 0xdc00 && code < 0xe000) {
            return fail("lone surrogate");
          }
          append_utf8(out, code);
          break;
        }
        default: return fail("bad escape");
      }
    }
    return fail("unterminated string");
  }

  Result<uint32_t> hex4() {
    if (pos_ + 4 > s_.size()) return fail("short \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
      else return fail("bad \\u escape");
    }
    return v;
  }

  // The first byte carries the length mark and the top bits, each later byte 0x80 plus six bits.
  // For example 0x20ac becomes e2 82 ac, and 0x1f600 becomes f0 9f 98 80. string() has already
  // excluded surrogates, and its largest pair gives 0x10ffff, which fits the four-byte form.
  static void append_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xc0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(char(0xe0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(char(0x80 | (c & 0x3f)));
    } else {
      out.push_back(char(0xf0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(char(0x80 | (c & 0x3f)));
    }
  }

  // "__metadata__": an object of strings.
  Result<void> metadata(SafetensorsHeader& h) {
    skip_ws();
    if (pos_ >= s_.size() || s_[pos_] != '{') {
      // As in document(), broken JSON is reported as such before the complaint about the kind of
      // value.
      if (auto v = skip_value(1); !v) return v;
      return make_error("__metadata__ is not an object");
    }
    ++pos_;
    if (closes('}')) return {};
    for (;;) {
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a key");
      QIRO_TRY(key, string());
      if (auto c = colon(); !c) return c;
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != '"') {
        return make_error(fmt::format("metadata \"{}\" is not a string", key));
      }
      QIRO_TRY(value, string());
      // Both strings are charged before they are stored, whether or not the key is already in the
      // map.
      if (auto c = charge(kMapNodeOverhead + sizeof(std::pair<const std::string, std::string>) +
                          string_heap(key.size()) + string_heap(value.size()));
          !c) {
        return c;
      }
      // A repeated key keeps its last value, unlike a repeated tensor name, which is an error.
      h.metadata[std::move(key)] = std::move(value);
      QIRO_TRY(more, next_member());
      if (!more) return {};
    }
  }

  // One tensor: {"dtype": "F32", "shape": [2, 3], "data_offsets": [0, 24]};
  // other members are skipped.
  Result<SafetensorsEntry> entry(const std::string& name) {
    // For faults in what the entry says rather than in its JSON: it names the tensor, where fail()
    // gives a byte position.
    auto bad = [&](std::string_view what) {
      return make_error(fmt::format("tensor \"{}\": {}", name, what));
    };
    skip_ws();
    if (pos_ >= s_.size() || s_[pos_] != '{') {
      QIRO_TRY_VOID(skip_value(1));
      return bad("entry is not an object");
    }
    ++pos_;
    SafetensorsEntry e;
    std::optional<std::string> dtype;
    bool have_shape = false, have_offsets = false;
    int64_t offsets[2] = {0, 0};
    // count is the number of elements and becomes 0 with any zero axis; nonzero is the product of
    // the other lengths and is what the size limit tests. Both start at 1, so an empty shape is a
    // scalar of one element.
    uint64_t count = 1, nonzero = 1;
    if (!closes('}')) {
      for (;;) {
        skip_ws();
        if (pos_ >= s_.size() || s_[pos_] != '"') return fail("expected a key");
        QIRO_TRY(key, string());
        QIRO_TRY_VOID(colon());
        skip_ws();
        if (pos_ >= s_.size()) return fail("unexpected end");
        if (key == "dtype") {
          // Each of the three members may appear once, in any order. Whether they fit together is
          // therefore checked only after the loop.
          if (dtype) return bad("dtype given twice");
          if (s_[pos_] != '"') return bad("dtype is not a string");
          QIRO_TRY(d, string());
          dtype = std::move(d);
        } else if (key == "shape" || key == "data_offsets") {
          bool shape = key == "shape";
          if (shape ? have_shape : have_offsets) return bad(fmt::format("{} given twice", key));
          (shape ? have_shape : have_offsets) = true;
          if (s_[pos_] != '[') return bad("bad shape or data_offsets");
          ++pos_;
          size_t n = 0;
          if (!closes(']')) {
            for (;;) {
              skip_ws();
              if (pos_ >= s_.size()) return fail("unexpected end");
              // Stays empty for a fraction or a non-number, which the tests below refuse. A
              // non-number is stepped over first, so that malformed JSON is reported as that.
              std::optional<int64_t> v;
              if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) {
                QIRO_TRY(num, number());
                v = num;
              } else if (auto skipped = skip_value(2); !skipped) {
                return std::unexpected(skipped.error());
              }
              if (shape) {
                if (!v || *v < 0) return bad("shape holds a value that is not a length");
                if (n == kMaxSafetensorsAxes) return bad("shape has too many axes");
                uint64_t len = uint64_t(*v);
                // Dividing instead of multiplying keeps the test itself from overflowing. The
                // product stays within 2^56, which leaves room to multiply by the element size
                // later. Testing nonzero rather than count means [0, 2^40, 2^40] is refused,
                // although it has no elements: at the last axis 2^40 exceeds 2^56 / 2^40 = 2^16.
                if (len != 0 && nonzero > (uint64_t(1) << 56) / len) return bad("shape too large");
                if (len != 0) nonzero *= len;
                count *= len;
                e.shape.push_back(*v);
              } else {
                // The count is tested before the store below, which would otherwise write past the
                // two offsets.
                if (n == 2 || !v) return bad("bad shape or data_offsets");
                offsets[n] = *v;
              }
              ++n;
              QIRO_TRY(more, next_element());
              if (!more) break;
            }
          }
          // Catches lists of none or one; a third offset was refused inside the loop.
          if (!shape && n != 2) return bad("bad shape or data_offsets");
        } else if (auto v = skip_value(2); !v) {
          return std::unexpected(v.error());
        }
        QIRO_TRY(more, next_member());
        if (!more) break;
      }
    }
    if (!dtype || !have_shape || !have_offsets) return bad("missing dtype, shape or data_offsets");
    auto type = dtype_from_safetensors(*dtype);
    if (!type) return bad(fmt::format("unsupported dtype {}", *dtype));
    e.dtype = *type;
    // Signs and order are checked while the offsets are still signed, so the casts keep their
    // values and end - begin cannot wrap. Equal offsets are allowed, for a tensor without
    // elements.
    if (offsets[0] < 0 || offsets[1] < offsets[0]) return bad("bad data_offsets");
    e.begin = uint64_t(offsets[0]);
    e.end = uint64_t(offsets[1]);
    // Offsets count from the start of the data section. This bound is what lets
    // SafetensorsFile::tensor form its pointer without checking again.
    if (e.end > data_size_) return bad("data lies past the end of the file");
    // The range must be exactly as long as dtype and shape require: F32 of shape [2, 3] needs 6 ·
    // 4 = 24 bytes.
    if (e.end - e.begin != count * uint64_t(block_bytes(e.dtype))) {
      return bad(fmt::format("{} bytes do not hold {} of shape {}", e.end - e.begin, *dtype,
                             dims_text(e.shape)));
    }
    return e;
  }

  std::string_view s_;
  // The next byte to read. Methods that succeed leave it just past what they consumed.
  size_t pos_ = 0;
  uint64_t data_size_;
  uint64_t budget_;
  uint64_t used_ = 0;
};

// The tensors' byte ranges must tile the data section: sorted by offset,
// each begins where the one before ends, the first at 0 and the last at the
// end of the file. Overlapping or repeated ranges would let two names share
// bytes, and a gap or a tail would hide bytes no tensor accounts for.
Result<void> check_tiling(const SafetensorsHeader& h, uint64_t data_size) {
  // Pointers into the map's own nodes, which stay put because h is not changed here; sorting them
  // copies neither names nor shapes.
  std::vector<std::pair<const std::string*, const SafetensorsEntry*>> order;
  order.reserve(h.entries.size());
  for (const auto& [name, e] : h.entries) order.emplace_back(&name, &e);
  // The end breaks ties so that an empty range sorts before a filled one at the same place. With
  // 24..24 and 24..40 the other order would set at to 40 and then report the empty tensor as an
  // overlap.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return std::pair(a.second->begin, a.second->end) < std::pair(b.second->begin, b.second->end);
  });
  uint64_t at = 0;
  const std::string* previous = nullptr;
  for (const auto& [name, e] : order) {
    if (e->begin < at) {
      return make_error(fmt::format("tensor \"{}\": bytes {}..{} overlap tensor \"{}\"", *name,
                                    e->begin, e->end, previous ? *previous : std::string()));
    }
    if (e->begin > at) {
      return make_error(fmt::format("bytes {}..{} of the data belong to no tensor", at, e->begin));
    }
    at = e->end;
    // Empty tensors are passed over, so an overlap message names a tensor that really holds bytes.
    if (e->end > e->begin) previous = name;
  }
  // With no entries at is still 0, so a header without tensors is valid only when no data follows
  // it.
  if (at != data_size) {
    return make_error(fmt::format("bytes {}..{} of the data belong to no tensor", at, data_size));
  }
  return {};
}

}  // namespace

// The empty name marks a type the format has no spelling for; serialize_safetensors tests for it
// before writing anything about the tensor.
std::string_view safetensors_dtype_name(DType t) {
  switch (t) {
    case DType::kU8: return "U8";
    case DType::kU32: return "U32";
    case DType::kI64: return "I64";
    case DType::kF16: return "F16";
    case DType::kBF16: return "BF16";
    case DType::kF32: return "F32";
    case DType::kF64: return "F64";
    default: return "";
  }
}

// The result holds copies and offsets only, so it does not depend on file staying in memory. Entry
// offsets stay relative to data_offset.
Result<SafetensorsHeader> parse_safetensors(std::span<const std::byte> file) {
  if (file.size() < 8) return make_error("file shorter than its 8-byte header length");
  uint64_t n = 0;
  // The length is little-endian, so the loop goes from the last byte to the first: 10 01 followed
  // by six zeros gives 0x0110 = 272. Building it by shifts makes it independent of the machine's
  // byte order.
  for (int i = 7; i >= 0; --i) n = n << 8 | uint64_t(file[size_t(i)]);
  if (n > kMaxSafetensorsHeader) return make_error(fmt::format("header length {} too large", n));
  // The subtraction cannot wrap, because files under 8 bytes were refused above; adding 8 to n
  // instead would need its own overflow check.
  if (n > file.size() - 8) return make_error(fmt::format("header length {} past the end of the file", n));
  std::string_view text(reinterpret_cast<const char*>(file.data()) + 8, size_t(n));
  uint64_t data_size = file.size() - 8 - n;
  auto h = HeaderReader(text, data_size).document();
  if (!h) return std::unexpected(h.error());
  h->data_offset = 8 + n;
  QIRO_TRY_VOID(check_tiling(*h, data_size));
  return h;
}

Result<SafetensorsFile> SafetensorsFile::open(const std::filesystem::path& path) {
  QIRO_TRY(m, MappedFile::open(path));
  auto h = parse_safetensors(m->bytes());
  // The parser sees only bytes, so the path is added to its message here.
  if (!h) return make_error(fmt::format("{}: {}", path.string(), h.error().message));
  SafetensorsFile f;
  f.file_ = std::move(m);
  f.header_ = std::move(*h);
  return f;
}

Result<Tensor> SafetensorsFile::tensor(const std::string& name) const {
  auto it = header_.entries.find(name);
  if (it == header_.entries.end()) {
    return make_error(fmt::format("cannot find tensor \"{}\" in {}", name, path().string()));
  }
  const SafetensorsEntry& e = it->second;
  // begin is relative to the data section, hence the two offsets added to the start of the
  // mapping.
  const std::byte* p = file_->bytes().data() + header_.data_offset + e.begin;
  size_t bytes = size_t(e.end - e.begin);
  // The format does not promise aligned data: after a U8 tensor of 3 bytes, an F32 tensor can
  // begin at offset 3. Only when the address is a multiple of the element size is the mapping used
  // in place, with file_ passed along as the owner of the bytes; otherwise the tensor is made
  // through from_bytes.
  if (reinterpret_cast<uintptr_t>(p) % uintptr_t(block_bytes(e.dtype)) == 0) {
    auto storage = Storage::borrow(p, bytes, file_);
    return Tensor(std::move(storage), e.dtype, e.shape, contiguous_strides(e.shape), 0);
  }
  return from_bytes(std::span(p, bytes), e.dtype, e.shape);
}

Result<SafetensorsSet> SafetensorsSet::open(std::span<const std::filesystem::path> paths) {
  SafetensorsSet s;
  for (const auto& p : paths) {
    QIRO_TRY(f, SafetensorsFile::open(p));
    for (const auto& [name, e] : f.header().entries) {
      // The index recorded is the one f will have once it is appended, so the push_back has to
      // stay after this loop.
      auto [it, fresh] = s.where_.emplace(name, s.files_.size());
      if (!fresh) {
        // Names are unique within a header, so the clash is with an earlier file and it->second is
        // a valid index into files_.
        return make_error(fmt::format("tensor \"{}\" is in both {} and {}", name,
                                      s.files_[it->second].path().string(), p.string()));
      }
    }
    s.files_.push_back(std::move(f));
  }
  return s;
}

// Returns nullptr for an unknown name. The pointer leads into a header the set owns, so it must
// not be used after the set is gone. at() finds the name because where_ was filled from these same
// headers.
const SafetensorsEntry* SafetensorsSet::entry(const std::string& name) const {
  auto it = where_.find(name);
  if (it == where_.end()) return nullptr;
  return &files_[it->second].header().entries.at(name);
}

std::vector<std::string> SafetensorsSet::names() const {
  std::vector<std::string> out;
  for (const auto& [n, i] : where_) out.push_back(n);
  return out;
}

Result<Tensor> SafetensorsSet::tensor(const std::string& name) const {
  auto it = where_.find(name);
  if (it == where_.end()) {
    // The message lists every file searched, separated by commas.
    std::string files;
    for (const auto& f : files_) files += (files.empty() ? "" : ", ") + f.path().string();
    return make_error(fmt::format("cannot find tensor \"{}\" in {}", name, files));
  }
  return files_[it->second].tensor(name);
}

namespace {

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(char(c));
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out.push_back(char(c));
    }
  }
  out.push_back('"');
}

}  // namespace

// Lays out the header in one pass over tensors and the data in a second. Both must go in the same
// order, as the offsets written in the first are only running totals of the sizes copied in the
// second.
Result<std::vector<std::byte>> serialize_safetensors(
    std::span<const std::pair<std::string, Tensor>> tensors,
    const std::map<std::string, std::string>& metadata) {
  std::string header = "{";
  bool first = true;
  if (!metadata.empty()) {
    header += "\"__metadata__\":{";
    bool f2 = true;
    for (const auto& [k, v] : metadata) {
      if (!f2) header += ",";
      f2 = false;
      append_json_string(header, k);
      header += ":";
      append_json_string(header, v);
    }
    header += "}";
    first = false;
  }
  uint64_t offset = 0;
  for (const auto& [name, t] : tensors) {
    if (safetensors_dtype_name(t.dtype()).empty()) {
      return make_error(fmt::format("tensor \"{}\": safetensors cannot hold {}", name,
                                    dtype_name(t.dtype())));
    }
    if (!first) header += ",";
    first = false;
    append_json_string(header, name);
    uint64_t bytes = uint64_t(t.nbytes());
    // Doubled braces are fmt's escape for single ones. An F32 tensor of shape [2, 3] at offset 0
    // gives :{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]} after its name.
    header += fmt::format(":{{\"dtype\":\"{}\",\"shape\":[{}],\"data_offsets\":[{},{}]}}",
                          safetensors_dtype_name(t.dtype()), fmt::join(t.shape(), ","), offset,
                          offset + bytes);
    offset += bytes;
  }
  // The padding makes the data section begin at a multiple of 8 in the file. An empty header {}
  // has 2 bytes, and 2 + 8 leaves 2 over, so six spaces are added. They count towards the stored
  // length.
  header += "}";
  while ((header.size() + 8) % 8 != 0) header.push_back(' ');
  std::vector<std::byte> out(8 + header.size() + offset);
  uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[size_t(i)] = std::byte((n >> (8 * i)) & 0xff);
  std::memcpy(out.data() + 8, header.data(), header.size());
  size_t at = 8 + header.size();
  for (const auto& [name, t] : tensors) {
    // A view may have strides with gaps or a changed order, while the file holds elements packed
    // in order, so each tensor is made contiguous before copying.
    Tensor c = contiguous(t);
    // memcpy requires valid pointers even for zero bytes, so empty tensors skip it.
    if (c.nbytes()) std::memcpy(out.data() + at, c.raw(), size_t(c.nbytes()));
    at += size_t(c.nbytes());
  }
  return out;
}

// The bytes go to a file beside the target, which is then renamed over it. Being in the same
// directory keeps the rename within one file system, where POSIX replaces the name in one step: a
// reader opening path finds the old content or the new, not a part.
Result<void> write_bytes_atomically(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return make_error(fmt::format("cannot create {}: {}", tmp.string(), std::strerror(errno)));
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The call stands before "&& ok" in these lines so that it runs even after an earlier failure;
  // fclose in particular must, to release the stream. The order counts too: fflush hands the
  // buffered bytes to the kernel, and only then can fsync push them to the disk. All of it comes
  // before the rename, so the final name is not given to data that failed to be written.
  ok = std::fflush(f) == 0 && ok;
  ok = fsync(fileno(f)) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    std::remove(tmp.c_str());
    return make_error(fmt::format("cannot write {}", tmp.string()));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return make_error(fmt::format("cannot rename {} to {}: {}", tmp.string(), path.string(), ec.message()));
  return {};
}

Result<void> write_safetensors(const std::filesystem::path& path,
                               std::span<const std::pair<std::string, Tensor>> tensors,
                               const std::map<std::string, std::string>& metadata) {
  // A tensor that cannot be stored fails here, before any file is created or replaced. The
  // complete image is in memory at this point, in addition to the tensors themselves.
  QIRO_TRY(bytes, serialize_safetensors(tensors, metadata));
  return write_bytes_atomically(path, bytes);
}

}  // namespace qiro::tensor
