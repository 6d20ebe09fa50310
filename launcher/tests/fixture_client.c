/* Stands in for the client program: records its arguments, folder and session. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* out = getenv("ZV_FIXTURE_OUT");
  if (!out) return 2;
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.part", out);
  FILE* f = fopen(tmp, "w");
  if (!f) return 3;
  for (int i = 1; i < argc; ++i) fprintf(f, "%s%s", i > 1 ? "\x01" : "", argv[i]);
  char cwd[4096];
  fprintf(f, "\n%s\n%d\n", getcwd(cwd, sizeof cwd) ? cwd : "?", getsid(0) == getpid());
  fclose(f);
  return rename(tmp, out) == 0 ? 0 : 4; /* appears whole or not at all */
}
