// The setup program. The archive of the client travels in its resources ("ZIPRES"/115).
#include <string>

#include "installer/setup_main.h"

int main(int argc, char** argv) {
  std::string commandLine;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) commandLine += ' ';
    commandLine += argv[i];
  }
  return installer::SetupMain(commandLine);
}
