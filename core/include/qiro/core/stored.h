// The stored (binary) forms of the render record and the settings record.
//
// Little-endian, no padding, no field names or counts: texts and lists are a
// 64-bit length then their contents, an optional value is a tag byte (0
// absent, 1 present) then the value, an enumeration is its 32-bit index,
// a date-time is its RFC 3339 text. Decoders read only the bytes given,
// bound every allocation by the bytes present (lists reserve at most one
// mebibyte up front), and ignore bytes after the last field.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "qiro/base/bytes.h"
#include "qiro/core/render_model.h"
#include "qiro/core/settings.h"

namespace qiro::core {

struct DecodeError {
  enum class Kind : uint8_t {
    kEarlyEnd,           // fewer bytes than a value needs; `missing` says how many
    kUnexpectedVariant,  // an option tag other than 0 or 1
    kInvalidValue,       // an enumeration index out of range
    kInvalidBool,        // a boolean byte other than 0 or 1
    kInvalidUtf8,        // text bytes that are not UTF-8
    kDateTime,           // a date-time text the date reader refuses
  };
  Kind kind;
  uint64_t missing = 0;  // kEarlyEnd
  std::string message;

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <typename T>
using Decoded = std::expected<T, DecodeError>;

// The three stored layouts of the render record.
enum class RenderVersion : uint32_t { kV1 = 0, kV2 = 1, kV3 = 2 };

// Appends a record as version index 2 followed by its 41 fields.
void render_model_encode(const RenderModelV3& r, std::vector<uint8_t>& out);
std::vector<uint8_t> render_record_to_bytes(const RenderModelV3& r);
// Appends a record in an older layout (34 or 35 fields); the fields that
// layout lacks are not written. For tests and tools that build old files.
void render_model_encode_version(const RenderModelV3& r, RenderVersion v, std::vector<uint8_t>& out);

struct DecodedRender {
  RenderVersion version;
  RenderModelV3 record;  // older layouts with the fields they lack absent
};
Decoded<DecodedRender> render_model_decode(ByteView bytes);
// Decodes (and so upgrades) a stored value into `out`, reusing its
// allocations: for walks over many records. Returns the stored layout. On
// failure `out` holds a mix of fields and must be decoded into again before
// it is read.
Decoded<RenderVersion> render_model_decode_into(ByteView bytes, RenderModelV3& out);
// Decodes a stored queue value of any version and upgrades it.
Decoded<RenderModelV3> queue_value_from_bytes(ByteView bytes);
// Decodes only the four leading fields, the same in every layout (`id`,
// `status`, `notes`, `created`), into `out`, leaving every other field as
// it was: enough to filter and sort a listing before whole records are
// decoded. Fails on those fields' bytes only.
Decoded<void> render_model_decode_head(ByteView bytes, RenderModelV3& out);

// The settings record; the password is always written as the empty text
// and a stored one is read and dropped.
void settings_encode(const QiroSettings& s, std::vector<uint8_t>& out);
std::vector<uint8_t> settings_to_bytes(const QiroSettings& s);
Decoded<QiroSettings> settings_decode(ByteView bytes);
Decoded<QiroSettings> settings_from_bytes(ByteView bytes);

}  // namespace qiro::core
