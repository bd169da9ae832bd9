/*
 * Converts between RFC 3339 timestamp text and a DateTime that counts UTC seconds from 1970-01-01
 * plus nanoseconds. Parsing walks a Cursor over the text, checks the syntax first and the field
 * ranges last, then goes through datetime_from_civil and subtracts the zone offset. Formatting
 * runs the inverse day arithmetic and always writes in UTC with a closing Z. Both directions share
 * one convention: a leap second is stored as second 59 with nanos of one billion or more.
 */
#include "qiro/json/datetime.h"

#include <fmt/format.h>

namespace qiro::json {

namespace {

constexpr int64_t kMaxYear = 262143;
constexpr uint32_t kBillion = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date (era arithmetic:
// 400-year cycles of 146097 days starting on 0000-03-01).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, so the leap day falls last in the
  // shifted year and needs no special case.
  y -= m <= 2;
  // Rounds toward negative infinity so that yoe stays in 0 to 399: year -1 gives era -1 and yoe
  // 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Five months from March on span 153 days, which this turns into month starts: April gives (153
  // * 1 + 2) / 5 = 31 days after 1 March.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. For that date era is 4 and doe 135080,
  // and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// `v` as exactly `width` decimal digits with leading zeros (v < 10^width).
void append_digits(std::string& out, uint32_t v, int width) {
  // Ten characters fit any uint32_t, so `width` must not exceed 10.
  char buf[10];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

// Two digits of `v` (v < 100) at `p`.
void put_two(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Inverse of days_from_civil, with the same years starting in March; the last line moves January
// and February back into the following calendar year.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days before dividing by 365. On the cycle's last day, 146096, this is (146096
  // - 100 + 4 - 1) / 365 = 399; without the last term it would reach 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Rounds down where `/` truncates toward zero, so second -1 belongs to day -1 and leaves 86399
// seconds of that day.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTooShort = "premature end of input";
constexpr std::string_view kTrailing = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

// Read position in the text. at() does not check bounds, so done() has to be tested first. A
// failed read distinguishes text that ended too soon from a wrong character.
struct Cursor {
  std::string_view s;
  size_t i = 0;

  bool done() const { return i >= s.size(); }
  char at() const { return s[i]; }
  void skip_blanks() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // Exactly `n` digits.
  std::expected<int64_t, std::string_view> digits(size_t n) {
    int64_t v = 0;
    for (size_t k = 0; k < n; ++k) {
      if (done()) return std::unexpected(kTooShort);
      if (s[i] < '0' || s[i] > '9') return std::unexpected(kInvalid);
      v = v * 10 + (s[i++] - '0');
    }
    return v;
  }
  std::expected<void, std::string_view> expect(char c) {
    if (done()) return std::unexpected(kTooShort);
    if (s[i] != c) return std::unexpected(kInvalid);
    ++i;
    return {};
  }
};

}  // namespace

// Does no range checking; parse_rfc3339 validates the fields before calling.
DateTime datetime_from_civil(int64_t year, unsigned month, unsigned day, unsigned hour,
                             unsigned minute, unsigned second, uint32_t nanos) {
  DateTime t;
  // Second 60 becomes 59 plus a billion nanoseconds: 23:59:60.5 is stored as 23:59:59 with nanos
  // 1500000000, which still fits 32 bits.
  if (second == 60) {
    second = 59;
    nanos += kBillion;
  }
  t.seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  t.nanos = nanos;
  return t;
}

void append_rfc3339(std::string& out, const DateTime& t) {
  int64_t days = floor_div(t.seconds, 86400);
  int64_t secs = t.seconds - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  unsigned hour = static_cast<unsigned>(secs / 3600);
  unsigned minute = static_cast<unsigned>(secs / 60 % 60);
  unsigned second = static_cast<unsigned>(secs % 60);
  uint32_t nanos = t.nanos;
  // Undoes the leap second folding, so a stored second 59 is printed as 60.
  if (nanos >= kBillion) {
    second += 1;
    nanos -= kBillion;
  }
  // Written digit by digit: every stored record carries up to three times,
  // and a listing writes thousands of records.
  if (y >= 0 && y <= 9999) {
    append_digits(out, static_cast<uint32_t>(y), 4);
  } else {
    // Years outside four digits need a sign, the form parse_rfc3339 accepts: -1 is written
    // "-0001".
    fmt::format_to(std::back_inserter(out), "{}{:04}", y < 0 ? '-' : '+', y < 0 ? -y : y);
  }
  char tail[20] = {'-', 0, 0, '-', 0, 0, 'T', 0, 0, ':', 0, 0, ':', 0, 0};
  put_two(tail + 1, m);
  put_two(tail + 4, d);
  put_two(tail + 7, hour);
  put_two(tail + 10, minute);
  put_two(tail + 13, second);
  out.append(tail, 15);
  if (nanos != 0) {
    out.push_back('.');
    // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives ".500", 1500 gives
    // ".000001500".
    if (nanos % 1000000 == 0) {
      append_digits(out, nanos / 1000000, 3);
    } else if (nanos % 1000 == 0) {
      append_digits(out, nanos / 1000, 6);
    } else {
      append_digits(out, nanos, 9);
    }
  }
  out.push_back('Z');
}

std::string format_rfc3339(const DateTime& t) {
  std::string s;
  append_rfc3339(s, t);
  return s;
}

std::expected<DateTime, std::string> parse_rfc3339(std::string_view text) {
  auto fail = [](std::string_view why) { return std::unexpected(std::string(why)); };
  Cursor c{text};

  // Year: four digits, or a sign and at least four digits.
  if (c.done()) return fail(kTooShort);
  int64_t year = 0;
  if (c.at() == '+' || c.at() == '-') {
    bool negative = c.at() == '-';
    ++c.i;
    size_t start = c.i;
    while (!c.done() && c.at() >= '0' && c.at() <= '9') {
      // Tested before each multiplication, so a long run of digits cannot overflow; leading zeros
      // may still be any number.
      if (year > kMaxYear) return fail(kOutOfRange);
      year = year * 10 + (c.at() - '0');
      ++c.i;
    }
    if (c.i - start < 4) return fail(c.done() ? kTooShort : kInvalid);
    if (year > kMaxYear) return fail(kOutOfRange);
    if (negative) year = -year;
  } else {
    auto y = c.digits(4);
    if (!y) return fail(y.error());
    year = *y;
  }
  if (auto r = c.expect('-'); !r) return fail(r.error());
  auto month = c.digits(2);
  if (!month) return fail(month.error());
  if (auto r = c.expect('-'); !r) return fail(r.error());
  auto day = c.digits(2);
  if (!day) return fail(day.error());

  if (c.done()) return fail(kTooShort);
  if (c.at() != 'T' && c.at() != 't' && c.at() != ' ') return fail(kInvalid);
  ++c.i;

  auto hour = c.digits(2);
  if (!hour) return fail(hour.error());
  if (auto r = c.expect(':'); !r) return fail(r.error());
  auto minute = c.digits(2);
  if (!minute) return fail(minute.error());
  if (auto r = c.expect(':'); !r) return fail(r.error());
  auto second = c.digits(2);
  if (!second) return fail(second.error());

  uint32_t nanos = 0;
  if (!c.done() && c.at() == '.') {
    ++c.i;
    if (c.done()) return fail(kTooShort);
    if (c.at() < '0' || c.at() > '9') return fail(kInvalid);
    // Weight of the next digit, starting at tenths of a second. After nine digits it reaches 0, so
    // further digits are consumed but dropped, truncating rather than rounding.
    uint32_t scale = 100000000;
    while (!c.done() && c.at() >= '0' && c.at() <= '9') {
      nanos += static_cast<uint32_t>(c.at() - '0') * scale;
      scale /= 10;
      ++c.i;
    }
  }
  c.skip_blanks();

  // Zone.
  int64_t offset = 0;
  if (c.done()) return fail(kTooShort);
  char z = c.at();
  if (z == 'Z' || z == 'z') {
    ++c.i;
  } else if (z == 'U' || z == 'u') {
    std::string_view rest = text.substr(c.i);
    // A cut-off "U" or "UT" reports a premature end, while a wrong letter reports an invalid
    // character. `| 0x20` folds letters to lower case.
    if (rest.size() < 3) {
      for (size_t k = 0; k < rest.size(); ++k) {
        if ((rest[k] | 0x20) != "utc"[k]) return fail(kInvalid);
      }
      return fail(kTooShort);
    }
    if ((rest[1] | 0x20) != 't' || (rest[2] | 0x20) != 'c') return fail(kInvalid);
    c.i += 3;
  } else {
    int sign;
    if (z == '+') {
      sign = 1;
      ++c.i;
    } else if (z == '-') {
      sign = -1;
      ++c.i;
    } else if (text.substr(c.i).starts_with("\xe2\x88\x92")) {
      sign = -1;
      c.i += 3;
    } else {
      return fail(kInvalid);
    }
    auto oh = c.digits(2);
    if (!oh) return fail(oh.error());
    // At most one separator is skipped, so "+0530", "+05:30" and "+05 30" all read alike.
    if (!c.done() && (c.at() == ':' || c.at() == ' ' || c.at() == '\t')) ++c.i;
    auto om = c.digits(2);
    if (!om) return fail(om.error());
    if (*om >= 60) return fail(kOutOfRange);
    offset = sign * (*oh * 3600 + *om * 60);
    // Two digits allow hours up to 99; this limits the offset to less than a day, so 23:59 (86340)
    // passes and 24:00 (86400) fails.
    if (offset <= -86400 || offset >= 86400) return fail(kOutOfRange);
  }
  c.skip_blanks();
  if (!c.done()) return fail(kTrailing);

  // The month tests must come before days_in_month, because short-circuiting keeps a month of 0 or
  // 13 from indexing outside its table. Second 60 is accepted in any minute.
  if (*month < 1 || *month > 12 || *day < 1 ||
      *day > days_in_month(year, static_cast<unsigned>(*month)) || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return fail(kOutOfRange);
  }
  DateTime t = datetime_from_civil(year, static_cast<unsigned>(*month), static_cast<unsigned>(*day),
                                   static_cast<unsigned>(*hour), static_cast<unsigned>(*minute),
                                   static_cast<unsigned>(*second), nanos);
  // Local time minus offset gives UTC: 02:00+05:30 becomes 20:30 the day before. Offsets are whole
  // minutes, so a folded leap second stays on second 59.
  t.seconds -= offset;
  return t;
}

}  // namespace qiro::json
