/*
 * Checks values that cross the edge of the operations layer and reports a refusal as an ApiError.
 * JSON results are walked for integers a double cannot hold exactly, and file names are decoded
 * code point by code point to find blanks and control characters. validate_upload_file_name is the
 * shared gate: both upload_content_type and unique_output_path go through it before using a name.
 * disposition_file_name does not, so what it returns may still hold a slash and has to pass that
 * gate before it names a file. No state is kept between calls except on disk, where
 * unique_output_path leaves the file it claimed.
 */
#include "qiro/operations/boundary.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "qiro/net/http.h"
#include "qiro/os/utf8.h"

namespace qiro::operations {

namespace {

// Integers are compared in their own type, without a detour through double, which would round
// close to the bound. Both ends are inclusive: 9007199254740991 passes and 9007199254740992 does
// not.
bool safe_number(const json::Number& n) {
  switch (n.kind) {
    case json::NumberKind::kUnsigned: return n.u <= kMaxSafeInteger;
    case json::NumberKind::kNegative: return n.i >= -static_cast<int64_t>(kMaxSafeInteger);
    case json::NumberKind::kFloat:
      // A fraction cannot be an integer that lost precision; a whole number
      // beyond the bound may be one.
      return !(std::trunc(n.f) == n.f && std::fabs(n.f) > static_cast<double>(kMaxSafeInteger));
  }
  // Reached for a kind outside the three cases, which is refused rather than let through.
  return false;
}

// One decoded code point and the bytes it took; an ill-formed byte decodes
// as itself alone with `valid` false.
struct CodePoint {
  char32_t value;
  size_t length;
  bool valid;
};

// Needs i < s.size(). The length is at least 1 even for an ill-formed byte, so a loop that adds it
// to its index always moves on and ends.
CodePoint decode_at(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1, true};
  const os::Utf8Lead lead = os::utf8_lead(c);
  // lead.need counts the bytes after the lead. The last of them sits at i + lead.need, so this
  // test keeps the loop below from reading past the end of a cut-off sequence.
  if (lead.need == 0 || i + lead.need >= s.size()) return {c, 1, false};
  // The mask keeps the payload bits of the lead byte: 0x1F for one following byte, 0x0F for two,
  // 0x07 for three. For C2 85 that gives 2, and the loop makes (2 << 6) | 5 = 0x85.
  char32_t value = c & (0x7F >> (lead.need + 1));
  for (unsigned k = 0; k < lead.need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + 1 + k]);
    if (!os::utf8_continuation_ok(lead, k, b)) return {c, 1, false};
    value = (value << 6) | (b & 0x3F);
  }
  return {value, lead.need + 1, true};
}

// Zero-width space, U+200B, lies just past the 0x2000 to 0x200A range, so it counts as visible
// here.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `s` without Unicode White_Space at either end.
std::string_view trim_white(std::string_view s) {
  // begin == s.size() stands for "nothing but white space so far". If that holds to the end, begin
  // stays above or equal to end and the result is empty. For " a b " begin becomes 1 and end 4, so
  // the inner space survives. The result is a view into `s` and lives no longer than its bytes.
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    const CodePoint cp = decode_at(s, i);
    if (!(cp.valid && is_white_space(cp.value))) {
      if (begin == s.size()) begin = i;
      end = i + cp.length;
    }
    i += cp.length;
  }
  return begin >= end ? std::string_view{} : s.substr(begin, end - begin);
}

// Folds A to Z alone and ignores the locale; other bytes must match exactly.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The value 0 to 15, or -1 for a character that is no hex digit, which callers must test before
// combining two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 8187 ext-value: charset "'" [language] "'" percent-encoded bytes.
std::optional<std::string> decode_ext_value(std::string_view value) {
  // Only the first two quotes separate fields, so a later one belongs to the name: in
  // UTF-8''it's.png they are at 5 and 6 and the name is it's.png. The language between them is
  // skipped unread.
  const size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (!equals_ascii_nocase(value.substr(0, first), "utf-8")) return std::nullopt;
  const std::string_view encoded = value.substr(second + 1);
  std::string name;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      name += encoded[i];
      continue;
    }
    // Both digits must lie inside the string. For "a%2" the percent sign is at 1, and 1 + 2
    // reaches the size 3, so the value is refused.
    if (i + 2 >= encoded.size()) return std::nullopt;
    const int hi = hex_value(encoded[i + 1]), lo = hex_value(encoded[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    name += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // The check runs on the decoded bytes, since escapes such as %ff can form invalid UTF-8 out of
  // plain ASCII input.
  if (name.empty() || !os::is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace

// Succeeds when no number at any depth is out of range, and stops at the first that is. Object
// keys are not looked at. The stack holds pointers into `value`, which stays unchanged during the
// walk.
std::expected<void, ApiError> json_safe_integer(const json::Value& value) {
  // An explicit stack: outside records may nest deeply.
  std::vector<const json::Value*> pending{&value};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (auto n = v->as_number(); n && !safe_number(*n)) return std::unexpected(ApiError::boundary(kUnsafeIntegerMessage));
    if (const auto* items = v->as_array()) {
      // Pushed in reverse so that elements are popped in their array order.
      for (auto it = items->rbegin(); it != items->rend(); ++it) pending.push_back(&*it);
    } else if (const auto* object = v->as_object()) {
      for (const auto& [key, member] : *object) pending.push_back(&member);
    }
  }
  return {};
}

// The text of a failed conversion is dropped in favour of a fixed message. The value is checked in
// place and moved out only once it has passed.
std::expected<json::Value, ApiError> serialize_api_result(std::expected<json::Value, std::string> converted) {
  if (!converted) return std::unexpected(ApiError::boundary(kUnserializableMessage));
  if (auto safe = json_safe_integer(*converted); !safe) return std::unexpected(safe.error());
  return std::move(*converted);
}

// No value passes, as it sets no time-out to judge. Zero, either sign of it, is refused, while the
// smallest positive float is accepted.
std::expected<void, ApiError> validate_idle_timeout(std::optional<float> seconds) {
  // NaN compares false, so it fails with the rest.
  if (seconds && !(std::isfinite(*seconds) && *seconds > 0.0f)) return std::unexpected(ApiError::boundary(kIdleTimeoutMessage));
  return {};
}

// Maps the one-based slots 1 and 2 to the indexes 0 and 1. The range test comes before the
// subtraction, as slot 0 would otherwise wrap to a huge size_t.
std::expected<size_t, ApiError> reference_slot(uint8_t slot) {
  if (slot == 1 || slot == 2) return size_t{slot} - 1;
  return std::unexpected(ApiError::boundary(kReferenceSlotMessage));
}

// The name is judged but not altered, so spaces at its ends are kept as long as something else is
// there. Both slash styles are refused on every platform.
std::expected<void, ApiError> validate_upload_file_name(std::string_view name) {
  const auto refuse = [] { return std::unexpected(ApiError::boundary(kUploadFileNameMessage)); };
  if (trim_white(name).empty() || name == "." || name == "..") return refuse();
  if (name.find_first_of("/\\") != std::string_view::npos) return refuse();
  for (size_t i = 0; i < name.size();) {
    const CodePoint cp = decode_at(name, i);
    // Covers the controls U+0000 to U+001F, DEL and U+0080 to U+009F. A NUL matters most, since it
    // would cut the name short when the path reaches open() as a C string. Ill-formed bytes pass,
    // as they name no path.
    if (cp.valid && (cp.value <= 0x1F || (cp.value >= 0x7F && cp.value <= 0x9F))) return refuse();
    i += cp.length;
  }
  return {};
}

std::expected<UploadPart, ApiError> upload_content_type(Upload upload) {
  if (auto ok = validate_upload_file_name(upload.file_name); !ok) return std::unexpected(ok.error());
  // The name is moved out only after its check. The content type stays in `upload`, because it is
  // still to be tested below.
  UploadPart out{std::move(upload.file_name), {std::move(upload.bytes), std::nullopt}};
  // An empty content type is treated like an absent one and leaves media_type unset.
  if (upload.content_type && !upload.content_type->empty()) {
    if (!net::is_valid_media_type(*upload.content_type)) {
      return std::unexpected(ApiError::boundary(kUploadContentTypeMessage));
    }
    out.part.media_type = std::move(*upload.content_type);
  }
  return out;
}

std::optional<std::string> disposition_file_name(std::string_view header_value) {
  size_t start = 0;
  while (start <= header_value.size()) {
    size_t end = header_value.find(';', start);
    if (end == std::string_view::npos) end = header_value.size();
    const std::string_view piece = trim_white(header_value.substr(start, end - start));
    // Advanced before the `continue` below, so each round makes progress. Once the last piece is
    // taken, start is size + 1 and the loop ends.
    start = end + 1;
    const size_t eq = piece.find('=');
    // The part before '=' is compared untrimmed, so "filename *" with a space does not match.
    if (eq == std::string_view::npos || !equals_ascii_nocase(piece.substr(0, eq), "filename*")) continue;
    // The first filename* decides, good or not.
    return decode_ext_value(trim_white(piece.substr(eq + 1)));
  }
  return std::nullopt;
}

// On success an empty file exists at the returned path, and the caller is left to fill or remove
// it. The name is tried as given first, then as "x (1).png", "x (2).png" and so on up to
// kMaxOutputNameNumber.
std::expected<std::filesystem::path, ApiError> unique_output_path(const std::filesystem::path& folder,
                                                                  std::string_view file_name) {
  // The name comes from a server or a user: it may only name an entry of
  // `folder` itself.
  if (auto ok = validate_upload_file_name(file_name); !ok) return std::unexpected(ok.error());

  std::string_view stem = file_name, extension;
  bool has_extension = false;
  if (file_name != "..") {
    // The last dot splits the name, so a.tar.gz becomes "a.tar" and "gz". With dot > 0 a name such
    // as .hidden has no extension and is numbered as ".hidden (1)".
    if (const size_t dot = file_name.rfind('.'); dot != std::string_view::npos && dot > 0) {
      stem = file_name.substr(0, dot);
      extension = file_name.substr(dot + 1);
      has_extension = true;
    }
  }
  // Bytes that are not UTF-8 are kept in the first try but not in numbered names: "\xff.png" goes
  // on as "output (1).png".
  const std::string numbered_stem = stem.empty() || !os::is_valid_utf8(stem) ? "output" : std::string(stem);
  const std::string suffix = has_extension && os::is_valid_utf8(extension) ? "." + std::string(extension) : "";

  for (int n = 0; n <= kMaxOutputNameNumber; ++n) {
    std::filesystem::path candidate =
        folder / (n == 0 ? std::string(file_name) : fmt::format("{} ({}){}", numbered_stem, n, suffix));
    // The exclusive create is the existence check and the claim in one step:
    // a name another writer claims between two looks can never be handed out.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    // Only a taken name is worth another number. A missing folder or a denied write would fail the
    // same way each time, so it is returned at once.
    if (errno != EEXIST) return std::unexpected(ApiError::io(std::error_code(errno, std::system_category())));
  }
  return std::unexpected(ApiError::boundary(kTooManyFilesMessage));
}

}  // namespace qiro::operations
