#include "installer/thread_base.h"

#include <cstdlib>
#include <ctime>
#include <system_error>

#include "platform/msgqueue.h"

namespace installer {

bool CThreadBase::IsRunning() { return thread_.joinable() && !ended_.IsSet(); }

bool CThreadBase::Start() {
  if (IsRunning()) return false;
  Reap();  // a thread that ended on its own
  StartRecord record;
  ended_.Reset();
  keep_running_ = true;
  try {
    thread_ = std::thread(&CThreadBase::ThreadMain, this, &record);
  } catch (const std::system_error&) {
    // No thread: nothing will ever signal the record, so there is nothing to wait for.
    keep_running_ = false;
    ended_.Set();
    return false;
  }
  record.started.Wait();
  if (!record.init_result) {
    Stop(zplat::kInfinite);
    return false;
  }
  return true;
}

bool CThreadBase::Stop(uint32_t ms) {
  if (IsRunning()) {
    keep_running_ = false;
    if (!ended_.Wait(ms)) return false;
  }
  Reap();
  return true;
}

bool CThreadBase::Terminate(uint32_t /*exitCode*/) {
  Stop(zplat::kInfinite);
  return true;
}

CThreadBase::~CThreadBase() { Stop(zplat::kInfinite); }

void CThreadBase::Reap() {
  if (thread_.joinable()) thread_.join();
  thread_id_ = 0;
}

void CThreadBase::ThreadMain(StartRecord* record) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  thread_id_ = zplat::CurrentThreadId();
  bool ok = false;
  try {
    ok = OnInit();
  } catch (...) {
    ok = false;
  }
  record->init_result = ok;
  record->started.Set();  // the record lives on the starting thread's stack: not touched again
  if (ok) {
    while (keep_running_) {
      try {
        if (!Run()) break;
      } catch (...) {
        // A failed pass does not end the thread.
      }
    }
  }
  try {
    OnExit();
  } catch (...) {
  }
  ended_.Set();
}

}  // namespace installer
