// The logging library: one line per record, to the file named by ZERIVUD_LOG or to stderr.
//
// A record is formatted on the caller's thread and appended to one buffer in the order of the
// calls; a writer thread puts the buffer into the file shortly afterwards. So a record costs its
// caller no system call, and the lines of one thread stay in the order they were made. What is
// buffered is written out when the process ends normally and whenever TRCL_Flush asks; once the
// exit flush has run (or when no writer thread can be started) records are written at once.
// An error record is in the file before its call returns. A fatal signal writes what is
// buffered with plain write calls, never waiting for the buffer's lock (the crash may be inside
// the logger), and then lets the signal take its course; sanitizer builds do the same from the
// sanitizer's death report. The file is created readable by its owner only.
// The capture sink of tests is called synchronously, before the call returns.
#include "tracelet.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "platform/clock.h"
#include "platform/mutex.h"
#include "platform/utf.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TRACELET_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TRACELET_SANITIZER 1
#endif
#endif
#if defined(TRACELET_SANITIZER)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

// How long the writer gathers records before it writes them: short enough that a reader of
// the file sees them at once for all practical purposes, long enough to make one write of many.
constexpr auto kGather = std::chrono::milliseconds(10);
// Buffered bytes that wake the writer before the gathering time is over.
constexpr size_t kEarlyWrite = 256 * 1024;
// Buffered bytes beyond which callers wait for the writer (a file that takes them slowly must
// not make the buffer grow without bound).
constexpr size_t kMaxBuffered = 8 * 1024 * 1024;
// The level the modules give their failures; such records are written before the call returns.
constexpr int kErrorLevel = 2;
// A crash flush tries the buffer's lock this often, without ever blocking on it, so that it
// reads a buffer that no other thread is changing unless that thread holds the lock for longer.
// After the first quick tries it pauses between tries (about 90 ms in all): the holder may be
// off its CPU on a loaded machine, and a flush without the lock cannot mark what it wrote, so
// a process that lives on would write those lines a second time.
constexpr int kCrashLockTries = 1000;
constexpr int kCrashLockQuickTries = 100;
constexpr long kCrashLockPauseNs = 100000;

// Signals that a crash brings; a handler the program has for them runs after the flush.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};
// Signals that end the process when nobody handles them; taken only while nobody does.
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

void OnFatalSignal(int sig, siginfo_t* info, void* context);

class Sink {
 public:
  Sink() : fd_(OpenDestination()) {
    pthread_atfork(&Sink::Prepare, &Sink::Parent, &Sink::Child);
    InstallCrashFlush();
  }

  // One whole line, in the caller's order.
  void Append(const char* prefix, size_t prefix_len, const char* text, size_t text_len) {
    bool wake = false;
    {
      zplat::MutexLock lk(&mu_);
      if (!StartWriter()) {
        // Nothing writes behind the callers: this line goes out now, still under the lock so
        // that lines are neither torn nor reordered.
        std::string line;
        line.reserve(prefix_len + text_len + 1);
        line.append(prefix, prefix_len).append(text, text_len).push_back('\n');
        WriteAll(line.data(), line.size());
        return;
      }
      while (pending_.size() >= kMaxBuffered && writer_running_) done_.Wait();
      const bool was_empty = pending_.empty();
      pending_.append(prefix, prefix_len).append(text, text_len).push_back('\n');
      ++appended_;
      if (!writer_running_) {  // it ended while this caller waited
        WriteAll(pending_.data(), pending_.size());
        pending_.clear();
        written_ = appended_;
        return;
      }
      wake = was_empty || pending_.size() >= kEarlyWrite;
    }
    if (wake) wake_.Signal();
  }

  // Returns once every line appended before the call is in the file.
  void Flush() {
    zplat::MutexLock lk(&mu_);
    if (!writer_running_) return;  // everything went out at once
    const uint64_t target = appended_;
    if (written_ >= target) return;
    if (flush_target_ < target) flush_target_ = target;
    wake_.Signal();
    while (written_ < target && writer_running_) done_.Wait();
  }

  // After a fatal signal or a sanitizer's report: what is buffered goes out with plain write
  // calls, the writer's batch from where the writer stands and then the lines not yet handed
  // to it. Async-signal-safe apart from the bounded lock tries. The process may live on (a
  // program's handler, a sanitizer writing its report): the writer then goes on after what
  // was written here, and a second flush finds nothing new.
  // Without the lock when the tries fail: reading a buffer that may be changing is better than
  // losing the lines that explain the crash.
  void CrashFlush() NO_THREAD_SAFETY_ANALYSIS {
    bool locked = false;
    for (int i = 0; i < kCrashLockTries && !locked; ++i) {
      locked = mu_.TryLock();
      if (!locked && i >= kCrashLockQuickTries) {
        const timespec pause{0, kCrashLockPauseNs};
        nanosleep(&pause, nullptr);  // async-signal-safe
      }
    }
    const size_t total = writing_.size();
    const size_t from = batch_written_.exchange(total, std::memory_order_acq_rel);
    if (from < total) RawWrite(writing_.data() + from, total - from);
    RawWrite(pending_.data(), pending_.size());
    if (locked) {
      pending_.clear();  // keeps its storage: nothing is freed here
      mu_.Unlock();
    }
  }

  // The previous action of a fatal signal, to hand the signal back to.
  static inline struct sigaction previous_[NSIG];

  // At the end of the process: the writer writes what it holds and ends; later lines are
  // written at once.
  void Shutdown() {
    pthread_t writer;
    {
      zplat::MutexLock lk(&mu_);
      shut_ = true;
      if (!writer_running_) return;
      stop_ = true;
      wake_.Signal();
      writer = writer_;
    }
    pthread_join(writer, nullptr);
  }

 private:
  // Whether a writer thread serves the buffer; starts it at the first line.
  bool StartWriter() REQUIRES(mu_) {
    if (writer_running_) return true;
    if (shut_ || start_failed_) return false;
    // The writer takes no signals: they stay with the program's own threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int r = pthread_create(&writer_, nullptr, &Sink::WriterMain, this);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (r != 0) {
      start_failed_ = true;
      return false;
    }
    writer_running_ = true;
    stop_ = false;
    return true;
  }

  static void* WriterMain(void* self) {
    static_cast<Sink*>(self)->WriterLoop();
    return nullptr;
  }

  void WriterLoop() {
    mu_.Lock();
    for (;;) {
      while (!stop_ && pending_.empty()) wake_.Wait();
      // Gather more lines unless someone waits for these.
      const auto gathered = std::chrono::steady_clock::now() + kGather;
      while (!stop_ && flush_target_ <= written_ && pending_.size() < kEarlyWrite) {
        if (!wake_.WaitUntil(gathered)) break;
      }
      writing_.swap(pending_);
      batch_written_.store(0, std::memory_order_release);
      const uint64_t upto = appended_;
      if (!writing_.empty()) {
        // The batch is the writer's alone until it clears it under the lock again.
        const char* const batch = writing_.data();
        const size_t batch_size = writing_.size();
        mu_.Unlock();
        WriteAll(batch, batch_size, &batch_written_);
        mu_.Lock();
        // Changed only under the lock: a crash flush that holds it reads a steady batch.
        writing_.clear();
      }
      written_ = upto;
      done_.SignalAll();
      if (stop_ && pending_.empty()) break;
    }
    writer_running_ = false;
    done_.SignalAll();
    mu_.Unlock();
  }

  // The destination, opened with the first line: the file named by ZERIVUD_LOG, else stderr.
  // Records can name the user's files and hosts: a new file is the owner's alone.
  static int OpenDestination() {
    const char* path = std::getenv("ZERIVUD_LOG");
    int fd = -1;
    if (path && *path) fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
    return fd >= 0 ? fd : STDERR_FILENO;
  }

  // Called by one thread at a time: the writer, or a caller under mu_ while no writer runs.
  // progress, when given, counts the bytes in the file; a crash flush may move it on, having
  // written those bytes itself.
  void WriteAll(const char* data, size_t size, std::atomic<size_t>* progress = nullptr) {
    size_t done = 0;
    for (;;) {
      if (progress) done = std::max(done, progress->load(std::memory_order_acquire));
      if (done >= size) return;
      const ssize_t n = write(fd_, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // logging never changes the caller's flow
      done += static_cast<size_t>(n);
      if (progress) {
        size_t seen = progress->load(std::memory_order_relaxed);
        while (seen < done && !progress->compare_exchange_weak(seen, done, std::memory_order_acq_rel)) {
        }
      }
    }
  }

  // write(2) alone, for the crash flush.
  void RawWrite(const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data += n;
      size -= static_cast<size_t>(n);
    }
  }

  // Catches the crash signals (a handler of the program's gets the signal afterwards) and the
  // ending signals that nobody handles; an ignored signal stays ignored.
  static void InstallCrashFlush() {
    for (int sig : kCrashSignals) Catch(sig, false);
    for (int sig : kEndSignals) Catch(sig, true);
#if defined(TRACELET_SANITIZER)
    __sanitizer_set_death_callback(&Sink::OnSanitizerDeath);
    // GCC links the undefined-behaviour checker as a runtime of its own, with a callback of
    // its own.
    if (void* ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD)) {
      using SetFn = void (*)(void (*)());
      auto set = reinterpret_cast<SetFn>(dlsym(ubsan, "__sanitizer_set_death_callback"));
      if (set && set != &__sanitizer_set_death_callback) set(&Sink::OnSanitizerDeath);
      dlclose(ubsan);
    }
#endif
  }

  static void Catch(int sig, bool onlyDefault) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
    if (onlyDefault && old.sa_handler != SIG_DFL) return;
    previous_[sig] = old;
    struct sigaction act {};
    act.sa_sigaction = &OnFatalSignal;
    sigfillset(&act.sa_mask);  // nothing else runs on this thread while the buffer goes out
    act.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(sig, &act, nullptr);
  }

#if defined(TRACELET_SANITIZER)
  static void OnSanitizerDeath();
#endif

  // fork: the child has no writer thread and must not write the parent's lines a second time.
  // The lock is held across the fork, taken in one handler and given back in another.
  static void Prepare() NO_THREAD_SAFETY_ANALYSIS;
  static void Parent() NO_THREAD_SAFETY_ANALYSIS;
  static void Child() NO_THREAD_SAFETY_ANALYSIS;

  zplat::Mutex mu_;
  zplat::CondVar wake_{&mu_};  // the writer: lines, a flush, or the end
  zplat::CondVar done_{&mu_};  // callers: lines written, or the writer ended
  std::string pending_ GUARDED_BY(mu_);
  std::string writing_ GUARDED_BY(mu_);        // the writer's batch; the two buffers trade places
  uint64_t appended_ GUARDED_BY(mu_) = 0;      // lines appended to the buffer so far
  uint64_t written_ GUARDED_BY(mu_) = 0;       // of those, lines in the file
  uint64_t flush_target_ GUARDED_BY(mu_) = 0;  // the writer writes at once while written_ is below this
  pthread_t writer_ GUARDED_BY(mu_){};
  bool writer_running_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  bool shut_ GUARDED_BY(mu_) = false;
  bool start_failed_ GUARDED_BY(mu_) = false;
  const int fd_;
  std::atomic<size_t> batch_written_{0};  // bytes of writing_ in the file
};

// The thread's id, asked of the system once per thread (and again in a forked child).
thread_local pid_t t_tid = 0;

pid_t ThreadId() {
  if (t_tid == 0) t_tid = static_cast<pid_t>(syscall(SYS_gettid));
  return t_tid;
}

// Made at the first record, never destroyed: records made during the process's end still
// find it.
std::atomic<Sink*> g_sink{nullptr};

Sink& TheSink() {
  static Sink* const sink = [] {
    auto* made = new Sink;
    g_sink.store(made, std::memory_order_release);
    return made;
  }();
  return *sink;
}

void Sink::Prepare() { TheSink().mu_.Lock(); }
void Sink::Parent() { TheSink().mu_.Unlock(); }
void Sink::Child() {
  Sink& s = TheSink();
  t_tid = 0;
  // The parent's threads, its writer among them, do not exist here: the condition variables
  // may still count them as waiters.
  new (&s.wake_) zplat::CondVar(&s.mu_);
  new (&s.done_) zplat::CondVar(&s.mu_);
  s.pending_.clear();
  s.writing_.clear();
  s.written_ = s.appended_;
  s.flush_target_ = 0;
  s.writer_running_ = false;
  s.stop_ = false;
  s.mu_.Unlock();
}

#if defined(TRACELET_SANITIZER)
void Sink::OnSanitizerDeath() {
  if (Sink* sink = g_sink.load(std::memory_order_acquire)) sink->CrashFlush();
}
#endif

// Writes what is buffered, then hands the signal to the program's handler, or lets its default
// action end the process.
void OnFatalSignal(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  if (Sink* sink = g_sink.load(std::memory_order_acquire)) sink->CrashFlush();
  const struct sigaction& prev = Sink::previous_[sig];
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
    prev.sa_sigaction(sig, info, context);
  } else if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
  } else {
    // The default action ends the process: a fault repeats when the handler returns, any
    // other signal is raised again and arrives once the handler is done.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
    const bool fault =
        info && info->si_code > 0 && (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE);
    if (!fault) raise(sig);
  }
  errno = saved;
}

// The last thing the library does in a process that ends normally (after the program's and
// the other libraries' static destructors): nothing buffered is lost.
__attribute__((destructor)) void FlushAtExit() {
  if (Sink* sink = g_sink.load(std::memory_order_acquire)) sink->Shutdown();
}

std::atomic<TRCL_CaptureFn> g_capture{nullptr};
std::atomic<void*> g_captureCtx{nullptr};

// The text of a record: in the caller's buffer when it fits, else in `big`.
struct Text {
  char small[512];
  std::string big;
  const char* data = "";
  size_t size = 0;
};

void Format(Text& t, const char* format, va_list args) {
  if (!format) return;
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(t.small, sizeof t.small, format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof t.small) {
    t.data = t.small;
    t.size = std::strlen(t.small);  // a line ends its text at a zero byte, as %s would
    return;
  }
  t.big.assign(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(t.big.data(), t.big.size(), format, args);
  t.big.resize(static_cast<size_t>(n));
  t.data = t.big.data();
  t.size = std::strlen(t.data);
}

const char* Safe(const char* s) { return s ? s : ""; }


// "YYYY-mm-dd HH:MM:SS" of the current second, made once per second and thread.
thread_local int64_t t_stamp_second = -1;
thread_local char t_stamp[32];

const char* Stamp(int64_t seconds) {
  if (seconds != t_stamp_second) {
    const time_t secs = static_cast<time_t>(seconds);
    struct tm tmv;
    localtime_r(&secs, &tmv);
    std::strftime(t_stamp, sizeof t_stamp, "%Y-%m-%d %H:%M:%S", &tmv);
    t_stamp_second = seconds;
  }
  return t_stamp;
}

// Decimal, as %d writes it.
void AppendInt(std::string& out, int64_t v) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (v < 0) *--p = '-';
  out.append(p, end);
}

// The fields before the text, put together by hand: parsing a printf format cost more than all
// the rest of a record. The thread's buffer is reused.
thread_local std::string t_prefix;

void Emit(const TRCL_Record& r, size_t text_size) {
  if (TRCL_CaptureFn fn = g_capture.load(std::memory_order_acquire)) {
    fn(&r, g_captureCtx.load(std::memory_order_acquire));
  }
  const int64_t us = zplat::WallMicros();
  // "YYYY-mm-dd HH:MM:SS.mmm [tid] module source:line function Llevel category | "
  std::string& p = t_prefix;
  p.clear();
  p.append(Stamp(us / 1000000)).push_back('.');
  const int64_t ms = (us / 1000) % 1000;
  if (ms >= 0) {
    p.push_back(static_cast<char>('0' + ms / 100));
    p.push_back(static_cast<char>('0' + ms / 10 % 10));
    p.push_back(static_cast<char>('0' + ms % 10));
  } else {
    AppendInt(p, ms);  // a clock before 1970
  }
  p.append(" [");
  AppendInt(p, ThreadId());
  p.append("] ").append(Safe(r.module)).push_back(' ');
  p.append(Safe(r.source)).push_back(':');
  AppendInt(p, r.line);
  p.append(" ").append(Safe(r.function)).append(" L");
  AppendInt(p, r.level);
  p.append(" ").append(Safe(r.category)).append(" | ");
  Sink& sink = TheSink();
  sink.Append(p.data(), p.size(), Safe(r.text), text_size);
  if (r.level == kErrorLevel) sink.Flush();
}

}  // namespace

extern "C" {

int LOGA_AddLogRecord(const char* module, const char* source, int line, const char* function,
                      int level, const char* category, int /*reserved*/, const char* format, ...) {
  Text text;
  va_list args;
  va_start(args, format);
  Format(text, format, args);
  va_end(args);
  Emit(TRCL_Record{0, module, source, line, function, level, category, text.data}, text.size);
  return 0;
}

void LOGA_AddTrace(const char* format, ...) {
  Text text;
  va_list args;
  va_start(args, format);
  Format(text, format, args);
  va_end(args);
  Emit(TRCL_Record{1, "", "", 0, "", 0, "trace", text.data}, text.size);
}

int LOGA_AddLogA(const char* module, const char* text, int level) {
  Emit(TRCL_Record{2, module, "", 0, "", level, "", Safe(text)}, std::strlen(Safe(text)));
  return 0;
}

int LOGA_AddLogW(const char16_t* module, const char16_t* text, int level) {
  const std::string m = zplat::Utf16ToUtf8(zplat::U16View(module));
  const std::string t = zplat::Utf16ToUtf8(zplat::U16View(text));
  Emit(TRCL_Record{3, m.c_str(), "", 0, "", level, "", t.c_str()}, t.size());
  return 0;
}

void TRCL_SetCapture(TRCL_CaptureFn fn, void* context) {
  g_captureCtx.store(context, std::memory_order_release);
  g_capture.store(fn, std::memory_order_release);
}

void TRCL_Flush() {
  if (Sink* sink = g_sink.load(std::memory_order_acquire)) sink->Flush();
}

}  // extern "C"
