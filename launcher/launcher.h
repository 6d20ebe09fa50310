// ZerivudLauncher: starts the client program that lies beside it with the launcher's own
// arguments, and leaves an analytics check record when that start fails.
#pragma once

#include <string>
#include <vector>

namespace launcher {

// The folder of the running program, without a trailing separator; empty when unknown.
std::string GetModuleDirectory();

// Calls QUANTIAA_CheckLog of the analytics module beside the launcher (loaded on first use and
// kept loaded). Returns its result, or -1 when the module or the export is missing.
int RecordLaunchFailure(const char* location, const char* function, const char* content);

// Starts the client with the given arguments (argv[0] excluded); false when it did not start.
bool StartClient(const std::vector<std::string>& args);

// The whole program: start the client, record a failed start, always 0.
int Run(int argc, char** argv);

}  // namespace launcher
