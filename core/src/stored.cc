/*
 * Turns render records and settings into a compact binary form and back. Small value kinds (text,
 * integers, floats, lists and so on) each know how to put and get themselves, and constexpr tables
 * of BinField bind them to record members in stored order. Encoding walks a table and appends to a
 * byte vector; decoding walks the same table with one ByteReader, whose position carries over from
 * field to field, so one misread field would shift all that follow. Render records begin with a
 * version index that selects which fields are present, while settings carry no version. Failures
 * travel back as DecodeError values.
 */
#include "qiro/core/stored.h"

#include <fmt/format.h>

#include "qiro/base/bytes.h"
#include "qiro/base/try.h"
#include "qiro/os/utf8.h"

#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

namespace qiro::core {

namespace {

// ---------------------------------------------------------------------------
// Byte-level writing and reading.

void put_bytes(std::vector<uint8_t>& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}
void put_u8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
// Shifts fix the byte order as little-endian on every machine: 0x01020304 is stored as 04 03 02
// 01. ByteReader::u32 rebuilds it the same way.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  put_bytes(out, b, 4);
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  put_bytes(out, b, 8);
}
// A text is an eight-byte length followed by its bytes with no terminator, so "abc" takes 11 bytes
// and may also hold embedded zeros.
void put_text(std::vector<uint8_t>& out, std::string_view s) {
  put_u64(out, s.size());
  put_bytes(out, s.data(), s.size());
}

// Error values are built out of line: the decoder's hot path only tests.
[[gnu::cold, gnu::noinline]] DecodeError early_end(uint64_t missing) {
  return {DecodeError::Kind::kEarlyEnd, missing,
          fmt::format("early end of stored value: {} more byte{} needed", missing, missing == 1 ? "" : "s")};
}

[[gnu::cold, gnu::noinline]] DecodeError bad_utf8(size_t valid) {
  return {DecodeError::Kind::kInvalidUtf8, 0, fmt::format("invalid UTF-8 in stored text after {} valid bytes", valid)};
}

// Checks `s` as UTF-8, passing over plain ASCII eight bytes at a time (most
// stored text is ASCII).
bool valid_utf8(std::string_view s, size_t& valid) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    // memcpy loads the word without needing aligned data; the mask then tests the top bit of all
    // eight bytes at once. For 20 ASCII bytes this loop runs twice to i = 16 and the byte loop
    // finishes the last four.
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) return true;
  // Restart at a character boundary: i itself starts a non-ASCII byte.
  valid = i + os::utf8_valid_prefix(s.substr(i));
  return valid == s.size();
}

// A forward-only cursor over bytes it does not own. pos_ never passes the end, because each read
// compares the size with left() first, and this also keeps the subtraction in left() from
// wrapping.
class ByteReader {
 public:
  explicit ByteReader(ByteView b) : b_(b) {}

  size_t left() const { return b_.size() - pos_; }

  Decoded<void> need(uint64_t n) const {
    if (left() < n) [[unlikely]]
      return std::unexpected(early_end(n - left()));
    return {};
  }
  Decoded<uint8_t> u8() {
    if (left() < 1) [[unlikely]]
      return std::unexpected(early_end(1));
    return b_[pos_++];
  }
  Decoded<uint32_t> u32() {
    if (left() < 4) [[unlikely]]
      return std::unexpected(early_end(4 - left()));
    uint32_t v = 0;
    // The cast must come before the shift: a byte promotes to int, and moving a set top bit 24
    // places would not fit in one.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return v;
  }
  Decoded<uint64_t> u64() {
    if (left() < 8) [[unlikely]]
      return std::unexpected(early_end(8 - left()));
    uint64_t v = 0;
    // Widening first matters even more here, since shifts reach 56 places, beyond the width of an
    // int.
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b_[pos_ + i]) << (8 * i);
    pos_ += 8;
    return v;
  }
  // The bytes of a text, checked for UTF-8, viewed in place.
  Decoded<std::string_view> text_view() {
    // The length is consumed before the text is checked, so after a failure the reader stands
    // behind the length and should not be used to go on.
    auto n = u64();
    if (!n) [[unlikely]]
      return std::unexpected(n.error());
    // The comparison is made on the full 64-bit length, before the narrowing to size_t and before
    // the view is formed, so a corrupt length cannot produce a view past the end. With 5 bytes
    // left and a length of 9, the error reports 4 missing.
    if (left() < *n) [[unlikely]]
      return std::unexpected(early_end(*n - left()));
    std::string_view s(reinterpret_cast<const char*>(b_.data() + pos_), static_cast<size_t>(*n));
    size_t valid = 0;
    if (!valid_utf8(s, valid)) [[unlikely]]
      return std::unexpected(bad_utf8(valid));
    pos_ += s.size();
    // The view points into the input bytes and is valid only as long as they are; TextBin::get
    // copies it into a string.
    return s;
  }

 private:
  ByteView b_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Value kinds of the stored form.

struct TextBin {
  using Type = std::string;
  static void put(std::vector<uint8_t>& out, const Type& v) { put_text(out, v); }
  static Decoded<Type> get(ByteReader& r) {
    QIRO_TRY(s, r.text_view());
    return std::string(s);
  }
};

// Stores an integer at its own width: one byte, four bytes, or eight for any other size. Signed
// values pass through the unsigned type of the stored width, so an int64_t of -1 becomes eight
// 0xFF bytes and reads back as -1.
template <typename T>
struct IntBin {
  using Type = T;
  static void put(std::vector<uint8_t>& out, T v) {
    if constexpr (sizeof(T) == 1) {
      put_u8(out, static_cast<uint8_t>(v));
    } else if constexpr (sizeof(T) == 4) {
      put_u32(out, static_cast<uint32_t>(v));
    } else {
      put_u64(out, static_cast<uint64_t>(v));
    }
  }
  static Decoded<T> get(ByteReader& r) {
    if constexpr (sizeof(T) == 1) {
      QIRO_TRY(v, r.u8());
      return static_cast<T>(v);
    } else if constexpr (sizeof(T) == 4) {
      QIRO_TRY(v, r.u32());
      return static_cast<T>(v);
    } else {
      QIRO_TRY(v, r.u64());
      return static_cast<T>(v);
    }
  }
};

// Stores the exact bit pattern, so negative zero and NaN survive the round trip. Bits must be as
// wide as F, which bit_cast enforces at compile time. The float 1.0 has the bits 0x3F800000 and is
// written as 00 00 80 3F.
template <typename F, typename Bits>
struct FloatBin {
  using Type = F;
  static void put(std::vector<uint8_t>& out, F v) { IntBin<Bits>::put(out, std::bit_cast<Bits>(v)); }
  static Decoded<F> get(ByteReader& r) {
    QIRO_TRY(v, IntBin<Bits>::get(r));
    return std::bit_cast<F>(v);
  }
};

struct BoolBin {
  using Type = bool;
  static void put(std::vector<uint8_t>& out, bool v) { put_u8(out, v ? 1 : 0); }
  static Decoded<bool> get(ByteReader& r) {
    QIRO_TRY(v, r.u8());
    // Only 0 and 1 are accepted. Any other byte is an error rather than true, which helps to catch
    // a reader that has slipped out of step.
    if (v > 1) {
      return std::unexpected(
          DecodeError{DecodeError::Kind::kInvalidBool, 0, fmt::format("invalid boolean value {}", v)});
    }
    return v == 1;
  }
};

// Dates are stored as RFC 3339 text with the usual length prefix, so a date can fail in two ways:
// as bad text in the reader, or as kDateTime with the parser's own message.
struct DateBin {
  using Type = DateTime;
  static void put(std::vector<uint8_t>& out, const DateTime& v) { put_text(out, json::format_rfc3339(v)); }
  static Decoded<DateTime> get(ByteReader& r) {
    QIRO_TRY(s, r.text_view());
    auto t = json::parse_rfc3339(s);
    if (!t) return std::unexpected(DecodeError{DecodeError::Kind::kDateTime, 0, std::move(t.error())});
    return *t;
  }
};

// Shared by the enum fields and the version index at the head of a render record. An index of 3
// with a count of 3 reads as "expected variant index 0 <= i < 3".
DecodeError bad_index(uint32_t index, size_t count) {
  return {DecodeError::Kind::kInvalidValue, 0,
          fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, count)};
}

// Stores the enumerator's number, not its spelling. The numbers must run from 0 without gaps and
// match kSpellings in count, since that size is the upper bound on reading. Reordering enumerators
// would change the meaning of bytes already stored.
template <typename E>
struct EnumBin {
  using Type = E;
  static void put(std::vector<uint8_t>& out, E v) { put_u32(out, static_cast<uint32_t>(v)); }
  static Decoded<E> get(ByteReader& r) {
    QIRO_TRY(v, r.u32());
    constexpr size_t n = json::EnumInfo<E>::kSpellings.size();
    if (v >= n) return std::unexpected(bad_index(v, n));
    return static_cast<E>(v);
  }
};

// A corrupt count must not decide a large reservation.
constexpr size_t kMaxListReserveBytes = size_t{1} << 20;

template <typename K>
struct ListBin {
  using Type = std::vector<typename K::Type>;
  static void put(std::vector<uint8_t>& out, const Type& v) {
    put_u64(out, v.size());
    for (const auto& e : v) K::put(out, e);
  }
  static Decoded<Type> get(ByteReader& r) {
    QIRO_TRY(n, r.u64());
    Type out;
    // The cap bounds only the reservation, not the list: longer lists still decode as the vector
    // grows. If an element took 32 bytes in memory, at most 32768 would be reserved, and a false
    // count then fails at the first element the input cannot supply.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(n, kMaxListReserveBytes / sizeof(typename K::Type))));
    for (uint64_t i = 0; i < n; ++i) {
      QIRO_TRY(e, K::get(r));
      out.push_back(std::move(e));
    }
    return out;
  }
};

// The parts carry no names or tags, so put and get must keep the same order: repo, files, then a
// four-byte strength.
struct LoraBin {
  using Type = LoraRepo;
  static void put(std::vector<uint8_t>& out, const LoraRepo& v) {
    put_text(out, v.repo);
    ListBin<TextBin>::put(out, v.files);
    FloatBin<float, uint32_t>::put(out, v.strength);
  }
  static Decoded<LoraRepo> get(ByteReader& r) {
    LoraRepo l;
    auto repo = TextBin::get(r);
    if (!repo) return std::unexpected(repo.error());
    l.repo = std::move(*repo);
    auto files = ListBin<TextBin>::get(r);
    if (!files) return std::unexpected(files.error());
    l.files = std::move(*files);
    auto s = FloatBin<float, uint32_t>::get(r);
    if (!s) return std::unexpected(s.error());
    l.strength = *s;
    return l;
  }
};

// One field of a record in the stored form; an std::optional member gets
// its tag byte.
template <typename R>
struct BinField {
  void (*put)(std::vector<uint8_t>&, const R&);
  Decoded<void> (*get)(ByteReader&, R&);
  void (*clear)(R&);
};

// Generates the three functions of a BinField from a member pointer and a value kind. Whether a
// tag byte is used follows from the member's type alone, so making a member optional, or no longer
// optional, changes the stored layout. An absent field costs one byte (0); a present one is a 1
// followed by the value.
template <auto Member, typename K>
struct BinOps {
  using R = typename json::MemberTraits<decltype(Member)>::Record;
  using T = typename json::MemberTraits<decltype(Member)>::Type;
  static constexpr bool kOptional = json::IsOptional<T>::value;

  static void put(std::vector<uint8_t>& out, const R& rec) {
    if constexpr (kOptional) {
      if (!(rec.*Member).has_value()) {
        put_u8(out, 0);
        return;
      }
      put_u8(out, 1);
      K::put(out, *(rec.*Member));
    } else {
      K::put(out, rec.*Member);
    }
  }
  static Decoded<void> get(ByteReader& r, R& rec) {
    if constexpr (kOptional) {
      QIRO_TRY(tag, r.u8());
      if (tag == 0) {
        (rec.*Member).reset();
        return {};
      }
      // With 0 handled above, anything but 1 means the bytes are not an optional at this position.
      if (tag != 1) {
        return std::unexpected(
            DecodeError{DecodeError::Kind::kUnexpectedVariant, 0,
                        fmt::format("unexpected variant index {} for type Option<T>, allowed 0 to 1", tag)});
      }
    }
    if constexpr (std::is_same_v<K, TextBin>) {
      // Texts are copied into the member's own buffer, so a record decoded
      // again and again reuses its allocations.
      auto s = r.text_view();
      if (!s) return std::unexpected(s.error());
      if constexpr (kOptional) {
        // An absent text gets an empty string to assign into; one that is already present keeps
        // its buffer.
        if (!(rec.*Member)) (rec.*Member).emplace();
        (rec.*Member)->assign(*s);
      } else {
        (rec.*Member).assign(*s);
      }
      return {};
    } else {
      QIRO_TRY(v, K::get(r));
      rec.*Member = std::move(v);
      return {};
    }
  }
  // Does nothing for a member that is not optional, which keeps its earlier value.
  static void clear(R& rec) {
    if constexpr (kOptional) (rec.*Member).reset();
  }
};

template <auto Member, typename K>
constexpr BinField<typename json::MemberTraits<decltype(Member)>::Record> bin() {
  return {&BinOps<Member, K>::put, &BinOps<Member, K>::get, &BinOps<Member, K>::clear};
}

using R = RenderModelV3;
using U64 = IntBin<uint64_t>;
using I64 = IntBin<int64_t>;
using F64 = FloatBin<double, uint64_t>;

// The order here is the stored order, and version_has refers to entries by position, counting id
// as 0 and frames as 40. Inserting, removing or moving an entry breaks stored records and shifts
// those numbers, so both places must change together. Each kind also fixes how many bytes are
// read.
constexpr std::array<BinField<R>, kRenderModelV3Fields> kRenderBin{
    bin<&R::id, TextBin>(),
    bin<&R::status, TextBin>(),
    bin<&R::notes, TextBin>(),
    bin<&R::created, DateBin>(),
    bin<&R::started, DateBin>(),
    bin<&R::finished, DateBin>(),
    bin<&R::pos, TextBin>(),
    bin<&R::neg, TextBin>(),
    bin<&R::seed, U64>(),
    bin<&R::width, U64>(),
    bin<&R::height, U64>(),
    bin<&R::steps, U64>(),
    bin<&R::guidance, F64>(),
    bin<&R::img2img, TextBin>(),
    bin<&R::img2imgstrength, F64>(),
    bin<&R::img2img_mode, EnumBin<Img2ImgModeV1>>(),
    bin<&R::img2img2, TextBin>(),
    bin<&R::img2img2strength, F64>(),
    bin<&R::img2img2_mode, EnumBin<Img2ImgModeV1>>(),
    bin<&R::filename, TextBin>(),
    bin<&R::step, U64>(),
    bin<&R::reponame, TextBin>(),
    bin<&R::repofiles, ListBin<TextBin>>(),
    bin<&R::pipeline_repo, TextBin>(),
    bin<&R::pipeline_name, TextBin>(),
    bin<&R::loras, ListBin<LoraBin>>(),
    bin<&R::bitdepth, IntBin<uint8_t>>(),
    bin<&R::eta, F64>(),
    bin<&R::pipeline, TextBin>(),
    bin<&R::mean, F64>(),
    bin<&R::stdev, F64>(),
    bin<&R::step_blend_factor, F64>(),
    bin<&R::step_blend_count, I64>(),
    bin<&R::time_shift, F64>(),
    bin<&R::implicit_steps, U64>(),
    bin<&R::scheduler, TextBin>(),
    bin<&R::step_noise, EnumBin<NoiseTypeV1>>(),
    bin<&R::start_noise, EnumBin<NoiseTypeV1>>(),
    bin<&R::noise_divergence, I64>(),
    bin<&R::json_data, TextBin>(),
    bin<&R::frames, U64>(),
};

// Which of the current layout's fields each version stores: the older
// layouts lack repofiles, pipeline_repo, pipeline_name, loras (22-25),
// json_data and frames (39, 40); the oldest also step_blend_count (32).
bool version_has(RenderVersion v, size_t field) {
  if (v == RenderVersion::kV3) return true;
  if ((field >= 22 && field <= 25) || field >= 39) return false;
  return !(v == RenderVersion::kV1 && field == 32);
}

using S = QiroSettings;

struct TovanelBin {
  using Type = TovanelSettings;
  static void put(std::vector<uint8_t>& out, const TovanelSettings& t) {
    put_text(out, t.username);
    // An empty text is written so that the password's slot stays in the layout; it takes eight
    // zero bytes for the length.
    put_text(out, "");  // the password is never stored
    put_text(out, t.api_key);
  }
  static Decoded<TovanelSettings> get(ByteReader& r) {
    TovanelSettings t;
    QIRO_TRY(user, TextBin::get(r));
    t.username = std::move(user);
    // The slot must still be read to reach api_key behind it. Whatever it holds is checked as text
    // and then dropped, so a decoded record keeps no password from the bytes.
    if (auto pw = r.text_view(); !pw) return std::unexpected(pw.error());
    QIRO_TRY(key, TextBin::get(r));
    t.api_key = std::move(key);
    return t;
  }
};

// With no version index in front of the settings, nothing in the bytes tells one layout from
// another. Changing the order, the kinds or the number of entries makes settings stored earlier
// unreadable or misread.
constexpr std::array<BinField<S>, 8> kSettingsBin{
    bin<&S::render_location, EnumBin<RenderLocation>>(),
    bin<&S::serve_render_worker, BoolBin>(),
    bin<&S::num_previews, IntBin<uint32_t>>(),
    bin<&S::auto_download_images, BoolBin>(),
    bin<&S::tovanel_settings, TovanelBin>(),
    bin<&S::status, TextBin>(),
    bin<&S::serve_nr_comfy, BoolBin>(),
    bin<&S::comfy_url, TextBin>(),
};

}  // namespace

// Appends to `out` without clearing it. Writing an older version leaves out the fields that layout
// lacks, so their values are lost from the bytes.
void render_model_encode_version(const RenderModelV3& r, RenderVersion v, std::vector<uint8_t>& out) {
  put_u32(out, static_cast<uint32_t>(v));
  for (size_t i = 0; i < kRenderBin.size(); ++i) {
    if (version_has(v, i)) kRenderBin[i].put(out, r);
  }
}

void render_model_encode(const RenderModelV3& r, std::vector<uint8_t>& out) {
  render_model_encode_version(r, RenderVersion::kV3, out);
}

std::vector<uint8_t> render_record_to_bytes(const RenderModelV3& r) {
  std::vector<uint8_t> out;
  // Only a starting capacity; longer records grow the vector as usual.
  out.reserve(256);
  render_model_encode(r, out);
  return out;
}

// Decodes over an existing record so that its text buffers can be reused. On an error the fields
// before the failing one have already been replaced, so `out` is then a mix of old and new and
// should not be used as a record.
Decoded<RenderVersion> render_model_decode_into(ByteView bytes, RenderModelV3& out) {
  ByteReader reader(bytes);
  QIRO_TRY(index, reader.u32());
  // This check must come before the cast, so that version_has sees only the three known versions.
  if (index > 2) return std::unexpected(bad_index(index, 3));
  const auto version = static_cast<RenderVersion>(index);
  for (size_t i = 0; i < kRenderBin.size(); ++i) {
    if (!version_has(version, i)) {
      // A field the layout lacks is absent, whatever `out` held before.
      kRenderBin[i].clear(out);
      continue;
    }
    if (auto f = kRenderBin[i].get(reader, out); !f) return std::unexpected(f.error());
  }
  return version;
}

// Reads just the leading fields, for callers that do not need the whole record. It works without
// version_has because every version stores fields 0 to 3; all other members of `out` keep what
// they held, unlike in render_model_decode_into. Moving these four in kRenderBin would break it.
Decoded<void> render_model_decode_head(ByteView bytes, RenderModelV3& out) {
  ByteReader reader(bytes);
  QIRO_TRY(index, reader.u32());
  if (index > 2) return std::unexpected(bad_index(index, 3));
  constexpr size_t kHeadFields = 4;  // id, status, notes, created
  for (size_t i = 0; i < kHeadFields; ++i) {
    QIRO_TRY_VOID(kRenderBin[i].get(reader, out));
  }
  return {};
}

Decoded<DecodedRender> render_model_decode(ByteView bytes) {
  // kV3 is only an initial value here, replaced by the version found in the bytes before
  // returning.
  DecodedRender out{RenderVersion::kV3, {}};
  auto version = render_model_decode_into(bytes, out.record);
  if (!version) return std::unexpected(version.error());
  out.version = *version;
  return out;
}

Decoded<RenderModelV3> queue_value_from_bytes(ByteView bytes) {
  // The older layouts decode straight into the current record, the fields
  // they lack staying absent: that is the whole upgrade.
  Decoded<RenderModelV3> out{std::in_place};
  if (auto v = render_model_decode_into(bytes, *out); !v) return std::unexpected(v.error());
  return out;
}

// Appends the fields in table order with nothing in front, so the reader must know from elsewhere
// that these bytes are settings.
void settings_encode(const QiroSettings& s, std::vector<uint8_t>& out) {
  for (const auto& f : kSettingsBin) f.put(out, s);
}

std::vector<uint8_t> settings_to_bytes(const QiroSettings& s) {
  std::vector<uint8_t> out;
  settings_encode(s, out);
  return out;
}

// Starts from a fresh QiroSettings and returns it only if every field decodes, so a caller never
// receives partly read settings.
Decoded<QiroSettings> settings_decode(ByteView bytes) {
  ByteReader reader(bytes);
  QiroSettings s;
  for (const auto& f : kSettingsBin) {
    if (auto r = f.get(reader, s); !r) return std::unexpected(r.error());
  }
  return s;
}

Decoded<QiroSettings> settings_from_bytes(ByteView bytes) { return settings_decode(bytes); }

}  // namespace qiro::core
