// The host process of the Kiteport tests and benchmark: the shared one of the test support.
#pragma once

#include "tools/testsupport/host_process.h"

namespace ktptest {
using HostProcess = zvtest::HostProcess;
}  // namespace ktptest
