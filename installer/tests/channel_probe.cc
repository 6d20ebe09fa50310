// Writes the channel file as the setup program does for its own file name; exits 0 on success.
#include "installer/channel_config.h"

int main() { return installer::WriteChannelConfig() ? 0 : 1; }
