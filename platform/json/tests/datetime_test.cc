/*
 * Checks parse_rfc3339 and format_rfc3339 against fixed tables and then against each other. A
 * DateTime here is whole seconds since the epoch in UTC plus nanoseconds, so the offset in a text
 * changes the seconds and is not kept. The writing table and the random instants are also read
 * back, which ties the two functions together.
 */
#include "qiro/json/datetime.h"

#include <gtest/gtest.h>

#include <random>

namespace qiro::json {
namespace {

// Seconds since the epoch below were computed with Python's datetime.
TEST(DateTime, ReadsTextsWithAnyOffset) {
  // An offset is subtracted from the local time: 14:00 at +02:00 is 12:00Z. The literal with the
  // U+2212 minus sign is split so that `01` is not read as part of the hex escape. Digits past the
  // ninth are cut, not rounded (1234.5678 ns gives 1234), and second 60 is held as second 59 with
  // a billion or more nanoseconds.
  const std::pair<std::string, DateTime> cases[] = {
      {"2024-05-01T12:00:00Z", {1714564800, 0}},
      {"2024-05-01t12:00:00z", {1714564800, 0}},
      {"2024-05-01T14:00:00+02:00", {1714564800, 0}},
      {"2024-05-01 14:00:00 +0200", {1714564800, 0}},
      {"2024-05-01T10:30:00-01:30", {1714564800, 0}},
      {"2024-05-01T10:30:00\xe2\x88\x92" "01:30", {1714564800, 0}},
      {"2024-05-01 12:00:00 utc", {1714564800, 0}},
      {"2024-05-01T12:00:00UTC  ", {1714564800, 0}},
      {"2024-05-01T12:00:00.25Z", {1714564800, 250000000}},
      {"2024-05-01T12:00:00.0000012345678Z", {1714564800, 1234}},
      {"2000-02-29T23:59:59Z", {951868799, 0}},
      {"1969-12-31T23:59:59Z", {-1, 0}},
      {"0001-01-01T00:00:00Z", {-62135596800, 0}},
      {"9999-12-31T23:59:59Z", {253402300799, 0}},
      {"2016-12-31T23:59:60.5Z", {1483228799, 1500000000}},
      {"2024-05-01T00:30:00+23:59", {1714564800 - 12 * 3600 - 23 * 3600 - 29 * 60, 0}},
  };
  for (const auto& [text, want] : cases) {
    auto t = parse_rfc3339(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error();
    EXPECT_EQ(*t, want) << text;
  }
}

TEST(DateTime, RefusesWithTheParsersReasons) {
  // The reason depends on where reading stops: `UT` could still become `UTC` and counts as
  // premature, while `EST` cannot become a known zone. Second 60 has a place in the reading test,
  // so 61 is the first one out of range.
  const std::pair<std::string, std::string> cases[] = {
      {"", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T12:00:00", "premature end of input"},
      {"2024-05-01T12:00:00.", "premature end of input"},
      {"2024-05-01T12:00:00+02", "premature end of input"},
      {"2024-05-01T12:00:00UT", "premature end of input"},
      {"2024-05-01T12:00:00Zx", "trailing input"},
      {"2024-05-01T12:00:00Z 1", "trailing input"},
      {"2024/05/01T12:00:00Z", "input contains invalid characters"},
      {"2024-05-01X12:00:00Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00.xZ", "input contains invalid characters"},
      {"2024-05-01T12:00:00EST", "input contains invalid characters"},
      {"2024-5-01T12:00:00Z", "input contains invalid characters"},
      {"5", "premature end of input"},
      {"2024-13-01T12:00:00Z", "input is out of range"},
      {"2023-02-29T12:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T12:60:00Z", "input is out of range"},
      {"2024-05-01T12:00:61Z", "input is out of range"},
      {"2024-05-01T12:00:00+24:00", "input is out of range"},
      {"2024-05-01T12:00:00+01:60", "input is out of range"},
  };
  for (const auto& [text, why] : cases) {
    auto t = parse_rfc3339(text);
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_EQ(t.error(), why) << text;
  }
}

TEST(DateTime, WritesZAndTheFewestFractionDigits) {
  // Fractions come in groups of three digits, so 120000 ns is `.000120` and not `.00012`. Year 0
  // is a leap year, which is why its first day lies 366 days before year 1; years past 9999 carry
  // a plus sign.
  const std::pair<DateTime, std::string> cases[] = {
      {{1714564800, 0}, "2024-05-01T12:00:00Z"},
      {{1714564800, 250000000}, "2024-05-01T12:00:00.250Z"},
      {{1714564800, 500000000}, "2024-05-01T12:00:00.500Z"},
      {{1714564800, 1500}, "2024-05-01T12:00:00.000001500Z"},
      {{1714564800, 1234}, "2024-05-01T12:00:00.000001234Z"},
      {{1714564800, 120000}, "2024-05-01T12:00:00.000120Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{1483228799, 1000000000}, "2016-12-31T23:59:60Z"},
      {{-62135596800 - 366 * 86400, 0}, "0000-01-01T00:00:00Z"},
      {{-62135596800 - 367 * 86400, 0}, "-0001-12-31T00:00:00Z"},
      {{253402300800, 0}, "+10000-01-01T00:00:00Z"},
  };
  for (const auto& [t, text] : cases) {
    EXPECT_EQ(format_rfc3339(t), text);
    EXPECT_EQ(parse_rfc3339(text), t) << text;
  }
}

TEST(DateTime, RandomInstantsRoundTrip) {
  std::mt19937_64 rng(3);
  // About 253,500 years either side of 1970, so signed years and years of more than four digits
  // are drawn as well.
  std::uniform_int_distribution<int64_t> secs(-8000000000000, 8000000000000);
  std::uniform_int_distribution<uint32_t> nanos(0, 999999999);
  for (int i = 0; i < 5000; ++i) {
    // Every third instant has no fraction, a form that random nanoseconds would hardly ever give.
    DateTime t{secs(rng), i % 3 == 0 ? 0 : nanos(rng)};
    std::string text = format_rfc3339(t);
    auto back = parse_rfc3339(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    EXPECT_EQ(*back, t) << text;
  }
}

}  // namespace
}  // namespace qiro::json
