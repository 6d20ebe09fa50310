// The download channel that a copy of the setup program came from, written to "Config.ini" for
// the client. The channel is the number at the end of the program's name: setup.3 (or
// setup.3.exe) is channel 3.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace installer {

// The tag of a channel number, empty for a number without one.
std::u16string ChannelTag(int32_t number);

// Writes section CHANNEL, keys "id" and then "name", of GetCommonDataFolder() + "/Config.ini"
// for the running program. A name without a channel writes both keys empty; a channel that is
// not a number writes id 0 and an empty name. false when the file cannot be written (also when
// the common folder cannot be found: nothing is written then).
bool WriteChannelConfig();
// The same for a program at another path (the channel comes from its name).
bool WriteChannelConfigFor(std::u16string_view programPath);

}  // namespace installer
