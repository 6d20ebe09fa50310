#include "quantia/hadoop_time.h"

#include <cstdio>
#include <ctime>

#include "quantia/outside_bind.h"

namespace quantia {

CHadoopTime::CHadoopTime() : CHadoopTime(GetLedgerStamp()) {}

CHadoopTime::CHadoopTime(int64_t stamp) : m_stamp(stamp) { m_buf[0] = 0; }

const char* CHadoopTime::Format() {
  int64_t seconds = m_stamp;
  int millis = 0;
  if (m_stamp > kMillisThreshold) {
    seconds = m_stamp / 1000;
    millis = static_cast<int>(m_stamp % 1000);
  }
  tzset();  // the zone may have changed since the last record
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  if (!localtime_r(&t, &local)) {
    m_buf[0] = 0;
    return m_buf;
  }
  // The offset of this very conversion, so daylight saving time is included.
  const int64_t east = local.tm_gmtoff;
  const int64_t a = east < 0 ? -east : east;
  std::snprintf(m_buf, sizeof m_buf, "%4.4d%2.2d%2.2d%2.2d%2.2d%2.2d%3.3d%c%02d%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis,
                east < 0 ? '-' : '+', static_cast<int>(a / 3600), static_cast<int>((a % 3600) / 60));
  return m_buf;
}

}  // namespace quantia
