// Comparing dotted version texts such as "7.4.0.18".
#pragma once

#include <string_view>

namespace installer {

// 1 when a is newer, -1 when b is newer, 0 when equal. The texts are compared piece by piece
// (the text before each "."), each piece as a decimal number from its leading digits (none:
// 0). The comparison stops after the first step in which either side's piece was empty, so a
// missing piece counts as 0 once: 7.4 equals 7.4.0 and 7.4.0.1, and is older than 7.4.1.
int CompareVersion(std::u16string_view a, std::u16string_view b);

}  // namespace installer
