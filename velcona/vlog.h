// Log records of the module, bound to Tracelet by name around each record: printf-style texts
// at level 1 under the module word "Velcona", and under "Strandel" for the outcome of each
// TCP connect.
#pragma once

__attribute__((format(printf, 1, 2))) void VLog(const char* format, ...);
__attribute__((format(printf, 1, 2))) void StrandelLog(const char* format, ...);
