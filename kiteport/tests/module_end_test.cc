// The module's end (its static state destroyed, at unload or at the process's exit) while a
// download runs: the download ends with its failure result, and the end waits until it has
// released everything, the caller's receiver included. Played in a child process that exits
// in the middle of a download from the independent peer, which feeds an endless file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "kiteport/kiteport.h"
#include "kiteport/tests/wire_peer.h"
#include "kiteport/tvinterface.h"
#include "tools/testsupport/temp_dir.h"

namespace {

// Writes a byte to fd whenever the download drops its reference.
class Receiver : public TVIntefaceWrap<IDownloadReceiver> {
 public:
  explicit Receiver(int fd) : fd_(fd) {}
  int32_t OnSegment(const uint8_t*, int32_t, int32_t, int32_t) override { return 0; }
  int32_t Release() override {
    const char released = 'R';
    if (write(fd_, &released, 1) != 1) std::abort();
    return TVIntefaceWrap<IDownloadReceiver>::Release();
  }

 private:
  int fd_;
};

// The child: a download under way, then exit() from the main thread.
[[noreturn]] void Child(int fd, const std::string& path) {
  const std::string holder_author = "EXIT-HOLDER-ST(1)";
  wirepeer::Peer holder(holder_author);
  if (KTP_ServerStart() == 0) _exit(10);
  const std::string own_author = KTP_ServerAuthorString();
  KTP_SetLocalIP("127.0.0.1");
  if (KTP_AddPeer("holder@d/pc", ("127.0.0.1:" + std::to_string(holder.port())).c_str(), holder_author.c_str(),
                  "0X0105") != 0)
    _exit(11);
  KTP_AddFileSource("holder@d/pc", "sid-u", uv_gettime() / 1000);
  auto* receiver = new Receiver(fd);  // the child keeps its own reference for ever
  std::thread([&] { KTP_DownloadFile("sid-u", path.c_str(), receiver); }).detach();
  sockaddr_in client{};
  if (wirepeer::CommandOf(holder.Receive(10000, &client)) != wirepeer::kRequest) _exit(12);
  holder.Send(wirepeer::ValuePacket(wirepeer::kSessionStart, 3, 4, 0x7FFFFFFF), own_author, client);
  if (wirepeer::CommandOf(holder.ReceiveCommand(wirepeer::kSessionOk, 10000)) != wirepeer::kSessionOk) _exit(13);
  std::atomic<bool> acked{false}, feeding{true};
  std::thread feeder([&] {
    wirepeer::Block b;
    b.segment_length = 128128;
    b.count = 23;
    b.capacity = 5760;
    b.data.assign(5760, 0x5A);
    for (uint16_t i = 0; feeding; i = static_cast<uint16_t>((i + 1) % 22)) {
      b.index = i;
      holder.Send(wirepeer::BlockPacket(3, 5824, b), own_author, client);
      if (wirepeer::CommandOf(holder.Receive(100)) == wirepeer::kBufferRecv) acked = true;
    }
  });
  for (int i = 0; i < 5000 && !acked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The holder is another process in truth: it stops feeding, the download goes on waiting.
  feeding = false;
  feeder.join();
  if (!acked) _exit(14);
  std::exit(0);  // the module's static state goes while the download runs
}

TEST(KtpModuleEnd, EndsARunningDownloadAndWaitsForIt) {
  zvtest::TempDir dir("ktp_end");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    Child(fds[1], dir.File("image.png"));
  }
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Before the exit finished, the download had let go of the caller's receiver.
  char released = 0;
  EXPECT_EQ(read(fds[0], &released, 1), 1);
  EXPECT_EQ(released, 'R');
  close(fds[0]);
}

}  // namespace
