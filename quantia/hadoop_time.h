// The record stamp: a Ledgerix stamp taken at construction, formatted as local time with
// milliseconds and the zone offset, e.g. "20160908130204123+0800".
#pragma once

#include <cstdint>

namespace quantia {

class CHadoopTime {
 public:
  CHadoopTime();                      // takes the current stamp from Ledgerix (0 when missing)
  explicit CHadoopTime(int64_t stamp);
  virtual ~CHadoopTime() = default;

  // Writes the stamp text into the buffer and returns it.
  const char* Format();
  int64_t stamp() const { return m_stamp; }

  // A stamp above this counts as milliseconds, any other as seconds.
  static constexpr int64_t kMillisThreshold = 16756732799;

 private:
  char m_buf[512];
  int64_t m_stamp;
};

}  // namespace quantia
