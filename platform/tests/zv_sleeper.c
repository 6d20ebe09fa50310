/* A program that waits until it is ended. Tests copy it under the names of other programs. */
#include <unistd.h>

int main(void) {
  for (;;) pause();
}
