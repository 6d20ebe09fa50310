/* Stands in for the analytics module: records the check-log call it receives. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((visibility("default"))) int QUANTIAA_CheckLog(const char* location, const char* function,
                                                             const char* content) {
  const char* out = getenv("ZV_FIXTURE_RECORD");
  if (!out) return -2;
  FILE* f = fopen(out, "a");
  if (!f) return -3;
  fprintf(f, "%s|%s|%s\n", location ? location : "(null)", function ? function : "(null)",
          content ? content : "(null)");
  fclose(f);
  return -1;
}
