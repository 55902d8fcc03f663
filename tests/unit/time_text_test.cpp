#include "core/time_text.h"
#include "platform/system.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// 2025-03-04T08:15:30Z
constexpr std::int64_t kInstant = 1741076130;

TEST(TimeText, ThreeFormsOfOneTime) {
  struct Case {
    std::int32_t nanos;
    int offset;
    const char* stored;
    const char* wire;
    const char* local;
  } cases[] = {
      {123456700, 3600, "2025-03-04T08:15:30.1234567Z", "2025-03-04T08:15:30Z",
       "2025-03-04T09:15:30.1234567+01:00"},
      {0, 0, "2025-03-04T08:15:30Z", "2025-03-04T08:15:30Z", "2025-03-04T08:15:30Z"},
      {1, -(9 * 3600 + 30 * 60), "2025-03-04T08:15:30.000000001Z", "2025-03-04T08:15:30Z",
       "2025-03-03T22:45:30.000000001-09:30"},
      {999999999, 0, "2025-03-04T08:15:30.999999999Z", "2025-03-04T08:15:30Z",
       "2025-03-04T08:15:30.999999999Z"},
  };
  for (const auto& c : cases) {
    Time t = Time::fromUnix(kInstant, c.nanos, c.offset);
    EXPECT_EQ(formatStored(t), c.stored);
    EXPECT_EQ(formatWire(t), c.wire);
    EXPECT_EQ(formatLocal(t), c.local);
  }
}

TEST(TimeText, ZeroTimeIsNever) {
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(formatStored(zero), "");
  EXPECT_EQ(formatLocal(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(formatWire(zero), "0001-01-01T00:00:00Z");
  // The epoch is a real time, not "never".
  EXPECT_FALSE(Time::fromUnix(0, 0).isZero());
  auto parsed = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->isZero());
}

TEST(TimeText, CalendarEdges) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {4107542399, "2100-02-28T23:59:59Z"},
      {4107542400, "2100-03-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {-62135596800 + 86400 * 59, "0001-03-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatStored(Time::fromUnix(c.seconds, 0)), c.text);
    auto back = parseRFC3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(back->unixSeconds(), c.seconds) << c.text;
  }
}

TEST(TimeText, ParseKeepsTheOffsetAndTheInstant) {
  auto t = parseRFC3339("2025-03-04T09:15:30.1234567+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->unixSeconds(), kInstant);
  EXPECT_EQ(t->nanosecond(), 123456700);
  EXPECT_EQ(t->offsetSeconds(), 3600);
  EXPECT_EQ(formatLocal(*t), "2025-03-04T09:15:30.1234567+01:00");
  EXPECT_EQ(formatStored(*t), "2025-03-04T08:15:30.1234567Z");

  auto west = parseRFC3339("2025-03-03T22:45:30-09:30");
  ASSERT_TRUE(west);
  EXPECT_FALSE(west->sameInstant(*t));
  EXPECT_EQ(west->unixSeconds(), kInstant);
  EXPECT_EQ(west->offsetSeconds(), -(9 * 3600 + 30 * 60));
  EXPECT_EQ(west->utc().offsetSeconds(), 0);
  EXPECT_TRUE(west->utc().sameInstant(*west));

  // Digits past the ninth are dropped, not rounded.
  auto longFraction = parseRFC3339("2025-03-04T08:15:30.12345678999Z");
  ASSERT_TRUE(longFraction);
  EXPECT_EQ(longFraction->nanosecond(), 123456789);
}

TEST(TimeText, ParseRefusesWhatIsNotRFC3339) {
  for (const char* bad : {"", "2025-03-04", "2025-03-04 08:15:30Z", "2025-03-04T08:15:30",
                          "2025-03-04t08:15:30Z", "2025-03-04T08:15:30z", "2025-03-04T08:15:30.Z",
                          "2025-3-04T08:15:30Z", "2025-03-04T08:15:30+0100", "2025-13-04T08:15:30Z",
                          "2025-02-29T08:15:30Z", "2025-03-04T24:00:00Z", "2025-03-04T08:60:30Z",
                          "2025-03-04T08:15:60Z", "2025-03-04T08:15:30+24:00",
                          "2025-03-04T08:15:30Z ", "x2025-03-04T08:15:30Z", "null"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
  EXPECT_TRUE(parseRFC3339("2024-02-29T23:59:59.5-00:00"));
}

TEST(TimeText, SystemTimesRoundTripAtNanosecondPrecision) {
  auto tp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(kInstant) + std::chrono::nanoseconds(123456700)));
  Time t = Time::fromSystem(tp, 7200);
  EXPECT_EQ(t.toSystem(), tp);
  EXPECT_EQ(formatLocal(t), "2025-03-04T10:15:30.1234567+02:00");

  auto before = std::chrono::system_clock::time_point(std::chrono::seconds(-1)) +
                std::chrono::milliseconds(250);
  EXPECT_EQ(formatStored(Time::fromSystem(before)), "1969-12-31T23:59:59.25Z");
}

TEST(TimeText, LocalTakesTheMachineOffset) {
  auto now = std::chrono::system_clock::now();
  Time t = platform::localTime(now);
  EXPECT_EQ(t.toSystem(), now);
  auto back = parseRFC3339(formatLocal(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

}  // namespace
}  // namespace quorvel
