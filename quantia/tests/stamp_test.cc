// Stamp texts checked against GNU date in zones east and west of UTC, in and out of daylight
// saving time.
#include <gtest/gtest.h>

#include <string>

#include "quantia/hadoop_time.h"
#include "quantia/tests/test_env.h"

namespace {

using quantia::CHadoopTime;

// GNU date's rendering of the same moment: calendar fields, milliseconds, zone offset.
std::string DateOracle(int64_t seconds, int millis) {
  const auto r = zvtest::RunCapture({"date", "-d", "@" + std::to_string(seconds), "+%Y%m%d%H%M%S %z"});
  EXPECT_EQ(r.status, 0);
  char ms[8];
  std::snprintf(ms, sizeof ms, "%03d", millis);
  return r.out.substr(0, 14) + ms + r.out.substr(15, 5);
}

TEST(HadoopTime, MatchesGnuDateAcrossZonesAndThreshold) {
  struct Stamp {
    int64_t raw, seconds;
    int millis;
  };
  const Stamp stamps[] = {
      {1473310924123, 1473310924, 123}, {1473310924, 1473310924, 0},
      {16756732799, 16756732799, 0},    {16756732800, 16756732, 800},
      {1710054000000, 1710054000, 0},   {1720000000999, 1720000000, 999},
      {1699200000001, 1699200000, 1},   {0, 0, 0},
      {-86399, -86399, 0},
  };
  const char* zones[] = {"CST-8", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30", "NST3:30NDT,M3.2.0,M11.1.0", "UTC0",
                         "Europe/Berlin", "America/Sao_Paulo", "Australia/Lord_Howe"};
  for (const char* zone : zones) {
    qtest::ZoneGuard tz(zone);
    for (const auto& s : stamps) {
      SCOPED_TRACE(std::string(zone) + " " + std::to_string(s.raw));
      CHadoopTime t(s.raw);
      EXPECT_EQ(std::string(t.Format()), DateOracle(s.seconds, s.millis));
    }
  }
}

TEST(HadoopTime, KnownTextAndLedgerStamp) {
  qtest::ZoneGuard tz("CST-8");
  EXPECT_STREQ(CHadoopTime(1473310924123).Format(), "20160908130204123+0800");
  EXPECT_STREQ(CHadoopTime(1473310924).Format(), "20160908130204000+0800");
  // In daylight saving time the suffix is the summer offset.
  qtest::ZoneGuard ny("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_STREQ(CHadoopTime(1720000000999).Format(), "20240703054640999-0400");
  EXPECT_STREQ(CHadoopTime(1704067200000).Format(), "20231231190000000-0500");
  // The default constructor takes the stamp from Ledgerix, which follows the wall clock.
  qtest::FixedClock clock(1473310924123 * 1000 + 456);
  CHadoopTime now;
  EXPECT_EQ(now.stamp(), 1473310924123);
}

}  // namespace
