// UTC instants and their RFC 3339 text, as records carry them in JSON and
// in their stored bytes.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qiro::json {

// An instant in UTC to the nanosecond. `nanos` is below one billion except
// during a leap second, which is kept as second 59 with `nanos` of one
// billion or more (it is written back as second 60).
struct DateTime {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  uint32_t nanos = 0;

  friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// Builds an instant from calendar fields in UTC; fields must be in range
// (month 1-12, day valid for the month, hour < 24, minute < 60, second < 61,
// nanos < 1e9).
DateTime datetime_from_civil(int64_t year, unsigned month, unsigned day, unsigned hour,
                             unsigned minute, unsigned second, uint32_t nanos = 0);

// Appends the RFC 3339 text with "Z": a four-digit year (a sign and at least
// four digits outside 0-9999), and a fraction of 3, 6 or 9 digits only when
// the instant has one ("2024-05-01T12:00:00.250Z").
void append_rfc3339(std::string& out, const DateTime& t);
std::string format_rfc3339(const DateTime& t);

// Reads an RFC 3339 date-time: date, then "T", "t" or a blank, then the
// time with an optional fraction (digits past the ninth are ignored), then
// the zone: "Z", "z", "UTC" in any case, or a signed offset of hours and
// minutes (the sign may be U+2212; ":" or a blank may separate them) below
// 24 hours. Blanks may follow the time and the zone. The failure is one of
// the texts "input contains invalid characters", "premature end of input",
// "trailing input", "input is out of range".
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace qiro::json
