// The logging library: one line per record, to the file named by ZERIVUD_LOG or to stderr.
//
// A record is formatted on the caller's thread and appended to one buffer in the order of the
// calls; a writer thread puts the buffer into the file shortly afterwards. So a record costs its
// caller no system call, and the lines of one thread stay in the order they were made. What is
// buffered is written out when the process ends normally and whenever TRCL_Flush asks; once the
// exit flush has run (or when no writer thread can be started) records are written at once.
// The capture sink of tests is called synchronously, before the call returns.
#include "tracelet.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "platform/clock.h"
#include "platform/utf.h"

namespace {

// How long the writer gathers records before it writes them: short enough that a reader of
// the file sees them at once for all practical purposes, long enough to make one write of many.
constexpr auto kGather = std::chrono::milliseconds(10);
// Buffered bytes that wake the writer before the gathering time is over.
constexpr size_t kEarlyWrite = 256 * 1024;
// Buffered bytes beyond which callers wait for the writer (a file that takes them slowly must
// not make the buffer grow without bound).
constexpr size_t kMaxBuffered = 8 * 1024 * 1024;

class Sink {
 public:
  Sink() { pthread_atfork(&Sink::Prepare, &Sink::Parent, &Sink::Child); }

  // One whole line, in the caller's order.
  void Append(const char* prefix, size_t prefix_len, const char* text, size_t text_len) {
    std::unique_lock<std::mutex> lk(mu_);
    if (!StartWriter()) {
      // Nothing writes behind the callers: this line goes out now, still under the lock so
      // that lines are neither torn nor reordered.
      std::string line;
      line.reserve(prefix_len + text_len + 1);
      line.append(prefix, prefix_len).append(text, text_len).push_back('\n');
      WriteAll(line.data(), line.size());
      return;
    }
    done_.wait(lk, [&] { return pending_.size() < kMaxBuffered || !writer_running_; });
    const bool was_empty = pending_.empty();
    pending_.append(prefix, prefix_len).append(text, text_len).push_back('\n');
    ++appended_;
    if (!writer_running_) {  // it ended while this caller waited
      WriteAll(pending_.data(), pending_.size());
      pending_.clear();
      written_ = appended_;
      return;
    }
    const bool wake = was_empty || pending_.size() >= kEarlyWrite;
    lk.unlock();
    if (wake) wake_.notify_one();
  }

  // Returns once every line appended before the call is in the file.
  void Flush() {
    std::unique_lock<std::mutex> lk(mu_);
    if (!writer_running_) return;  // everything went out at once
    const uint64_t target = appended_;
    if (written_ >= target) return;
    if (flush_target_ < target) flush_target_ = target;
    wake_.notify_one();
    done_.wait(lk, [&] { return written_ >= target || !writer_running_; });
  }

  // At the end of the process: the writer writes what it holds and ends; later lines are
  // written at once.
  void Shutdown() {
    std::unique_lock<std::mutex> lk(mu_);
    shut_ = true;
    if (!writer_running_) return;
    stop_ = true;
    wake_.notify_one();
    const pthread_t writer = writer_;
    lk.unlock();
    pthread_join(writer, nullptr);
  }

 private:
  // mu_ held. Whether a writer thread serves the buffer; starts it at the first line.
  bool StartWriter() {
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
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      wake_.wait(lk, [&] { return stop_ || !pending_.empty(); });
      // Gather more lines unless someone waits for these.
      wake_.wait_for(lk, kGather, [&] {
        return stop_ || flush_target_ > written_ || pending_.size() >= kEarlyWrite;
      });
      writing_.swap(pending_);
      const uint64_t upto = appended_;
      if (!writing_.empty()) {
        lk.unlock();
        WriteAll(writing_.data(), writing_.size());
        writing_.clear();
        lk.lock();
      }
      written_ = upto;
      done_.notify_all();
      if (stop_ && pending_.empty()) break;
    }
    writer_running_ = false;
    done_.notify_all();
  }

  // The destination, opened at the first line: the file named by ZERIVUD_LOG, else stderr.
  int Fd() {
    if (fd_ < 0) {
      const char* path = std::getenv("ZERIVUD_LOG");
      if (path && *path) fd_ = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
      if (fd_ < 0) fd_ = STDERR_FILENO;
    }
    return fd_;
  }

  // Called by one thread at a time: the writer, or a caller under mu_ while no writer runs.
  void WriteAll(const char* data, size_t size) {
    const int fd = Fd();
    while (size > 0) {
      const ssize_t n = write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // logging never changes the caller's flow
      data += n;
      size -= static_cast<size_t>(n);
    }
  }

  // fork: the child has no writer thread and must not write the parent's lines a second time.
  static void Prepare();
  static void Parent();
  static void Child();

  std::mutex mu_;
  std::condition_variable wake_;  // the writer: lines, a flush, or the end
  std::condition_variable done_;  // callers: lines written, or the writer ended
  std::string pending_;
  std::string writing_;        // the writer's batch; the two buffers trade places
  uint64_t appended_ = 0;      // lines appended to the buffer so far
  uint64_t written_ = 0;       // of those, lines in the file
  uint64_t flush_target_ = 0;  // the writer writes at once while written_ is below this
  pthread_t writer_{};
  bool writer_running_ = false;
  bool stop_ = false;
  bool shut_ = false;
  bool start_failed_ = false;
  int fd_ = -1;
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

void Sink::Prepare() { TheSink().mu_.lock(); }
void Sink::Parent() { TheSink().mu_.unlock(); }
void Sink::Child() {
  Sink& s = TheSink();
  t_tid = 0;
  // The parent's threads, its writer among them, do not exist here: the condition variables
  // may still count them as waiters.
  new (&s.wake_) std::condition_variable;
  new (&s.done_) std::condition_variable;
  s.pending_.clear();
  s.writing_.clear();
  s.written_ = s.appended_;
  s.flush_target_ = 0;
  s.writer_running_ = false;
  s.stop_ = false;
  s.mu_.unlock();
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
  TheSink().Append(p.data(), p.size(), Safe(r.text), text_size);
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
