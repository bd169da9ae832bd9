#pragma once
// Rules for values that cross the operations layer's borders.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qiro/json/value.h"
#include "qiro/net/http.h"
#include "qiro/operations/error.h"

namespace qiro::operations {

// The largest integer a JavaScript number holds exactly: 2^53 - 1.
inline constexpr uint64_t kMaxSafeInteger = 9007199254740991ull;

inline constexpr const char* kUnsafeIntegerMessage = "API integer exceeds JavaScript's safe number range";
inline constexpr const char* kUnserializableMessage = "Could not serialize API result";
inline constexpr const char* kIdleTimeoutMessage = "Idle timeout must be a positive number of seconds";
inline constexpr const char* kReferenceSlotMessage = "Reference slot must be 1 or 2";
inline constexpr const char* kUploadFileNameMessage = "Upload requires a filename without a path";
inline constexpr const char* kUploadContentTypeMessage = "Invalid upload content type";
inline constexpr const char* kTooManyFilesMessage = "Too many files with this name";

// Numbered names tried after the unchanged one: "x (1).png" .. "x (9999).png".
inline constexpr int kMaxOutputNameNumber = 9999;

// Passes when every number in `value`, at any depth of arrays and object
// member values, is exact in JavaScript: integers within ±(2^53 - 1), and
// floating-point numbers unless they are whole and larger in magnitude.
// Otherwise the boundary error with kUnsafeIntegerMessage. Member names are
// not examined; the walk stops at the first failure.
std::expected<void, ApiError> json_safe_integer(const json::Value& value);

// The JSON value of a web-service record for the front end: `converted` is
// the record's own conversion. A failed conversion becomes the boundary
// error kUnserializableMessage (its own error dropped); a value that fails
// json_safe_integer, that rule's error.
std::expected<json::Value, ApiError> serialize_api_result(std::expected<json::Value, std::string> converted);

// An idle shutdown time in seconds: absent, or finite and above zero.
// Otherwise the boundary error kIdleTimeoutMessage.
std::expected<void, ApiError> validate_idle_timeout(std::optional<float> seconds);

// The user's reference slot 1 or 2 as the index 0 or 1; any other number is
// the boundary error kReferenceSlotMessage.
std::expected<size_t, ApiError> reference_slot(uint8_t slot);

// A file name that names no path: not empty or white space only (Unicode
// White_Space), not "." or "..", no '/' or '\', no control character
// (U+0000..U+001F, U+007F..U+009F). The name is not changed: blanks at its
// ends pass. Failure: the boundary error kUploadFileNameMessage.
std::expected<void, ApiError> validate_upload_file_name(std::string_view name);

// One file of a multipart upload.
struct Upload {
  std::string file_name;
  std::string bytes;
  std::optional<std::string> content_type;
};

// The file part of a multipart body; the caller names the part.
struct MultipartFilePart {
  std::string bytes;
  // None: the part is sent without a Content-Type.
  std::optional<std::string> media_type;
  // When set, the part's bytes come from it as the request is sent, in
  // place of `bytes`.
  std::shared_ptr<net::BodySource> stream;
};

struct UploadPart {
  std::string file_name;
  MultipartFilePart part;
};

// Checks the upload's file name (its failure first), then its content type:
// absent or empty sends none, anything else must be a media type
// "type/subtype[;params]" or the boundary error kUploadContentTypeMessage.
std::expected<UploadPart, ApiError> upload_content_type(Upload upload);

// The file name of an RFC 6266 "filename*" parameter in RFC 8187 form
// (UTF-8 charset only, percent-decoded, valid and not empty). Only the first
// filename* parameter is looked at; a plain "filename" is ignored. The name
// is the server's: callers reduce it to a plain name and check it before it
// names a file.
std::optional<std::string> disposition_file_name(std::string_view header_value);

// Claims a new file in `folder` for `file_name` (a plain name): the name
// unchanged, else "stem (n).ext" for n = 1..kMaxOutputNameNumber, each
// created with an exclusive create so that no existing entry (file, folder,
// link) is replaced and two writers never get the same path. The claimed
// file is left empty for the caller to write or replace. Failures: kind io
// with the system's text when a create fails for another reason than an
// existing entry; the boundary error kTooManyFilesMessage when every name is
// taken.
std::expected<std::filesystem::path, ApiError> unique_output_path(const std::filesystem::path& folder,
                                                                  std::string_view file_name);

}  // namespace qiro::operations
