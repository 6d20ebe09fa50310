// Shared pieces of the Helmora tests: a private system root with the Address and Option
// settings, the override file in the program folder, and a collector of callback records.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "helmora/helmora.h"
#include "option.h"
#include "platform/module.h"
#include "platform/utf.h"
#include "tools/testsupport/run_tool.h"
#include "tools/testsupport/temp_dir.h"

namespace htest {

// A loopback port that nothing listens on: bound once by the system, then closed.
inline uint16_t DeadPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

inline void ClearProxyEnvironment() {
  for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY", "no_proxy", "NO_PROXY"})
    unsetenv(n);
}

// A fresh system root for one test; Address and Option read their files below it.
class Sysroot {
 public:
  Sysroot() {
    std::filesystem::create_directories(root_ + "/AppData/Roaming/Zerivud");
    ClearProxyEnvironment();
  }
  void Address(const std::string& ini) const {
    std::ofstream(root_ + "/AppData/Roaming/Zerivud/Address.ini", std::ios::binary) << ini;
  }
  std::string AddressPath() const { return root_ + "/AppData/Roaming/Zerivud/Address.ini"; }
  void Proxy(const std::u16string& user, const std::u16string& password,
             const std::u16string& server = {}) const {
    OPNS_ProxyConfig c{};
    c.type = 1;
    std::memcpy(c.server, server.c_str(), (server.size() + 1) * 2);
    std::memcpy(c.user, user.c_str(), (user.size() + 1) * 2);
    std::memcpy(c.password, password.c_str(), (password.size() + 1) * 2);
    OPNA_SetConfig(OPN_CONFIG_PROXY, &c);
  }

 private:
  zvtest::SysrootScope scope_;
  const std::string& root_ = scope_.path();
};

// "vururir.ini" in the program folder while it lives. Tests that use it hold the ctest
// resource lock "helmora_program_folder", as does every test that runs a query.
class OverrideIni {
 public:
  explicit OverrideIni(const std::string& text) : path_(zplat::ProgramDir() + "/vururir.ini") {
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~OverrideIni() { std::remove(path_.c_str()); }

 private:
  std::string path_;
};

inline std::string Narrow(const char16_t* s) { return zplat::Utf16ToUtf8(zplat::U16View(s)); }

struct Entry {
  int32_t type;
  std::string host;
  uint16_t port;
};

// A deep copy of one callback record.
struct Rec {
  int32_t kind = -1;
  // kind 3
  int32_t stage = 0, httpStatus = 0;
  std::string host;
  int browserProxy = 0;
  bool hasResult = false;
  // kind 0 (and the result of a stage-4 progress)
  int32_t status = 0;
  std::vector<Entry> servers;
  std::vector<std::pair<std::string, std::string>> dns;
  bool hasLocator = false;
  std::string locator;
  // kind 1
  HLMRMaintenanceInfo info{};
};

inline void CopyLocation(const HLMRLocationResult* r, Rec& out) {
  out.status = r->status;
  for (int32_t i = 0; i < r->serverCount; ++i)
    out.servers.push_back({r->servers[i].type, Narrow(r->servers[i].host), r->servers[i].port});
  for (int32_t i = 0; i < r->dnsCount; ++i) out.dns.emplace_back(Narrow(r->dns[i].domain), Narrow(r->dns[i].ip));
  out.hasLocator = r->locator != nullptr;
  if (r->locator) out.locator = Narrow(r->locator);
}

class Collector {
 public:
  static void Callback(int32_t kind, const void* record, void* user) {
    static_cast<Collector*>(user)->Add(kind, record);
  }
  void Add(int32_t kind, const void* record) {
    Rec r;
    r.kind = kind;
    if (kind == HLMR_KIND_PROGRESS) {
      const auto* p = static_cast<const HLMRProgress*>(record);
      r.stage = p->stage;
      r.httpStatus = p->httpStatus;
      r.host = Narrow(p->host);
      r.browserProxy = p->browserProxy;
      r.hasResult = p->result != nullptr;
      if (p->result) CopyLocation(p->result, r);
    } else if (kind == HLMR_KIND_LOCATION) {
      CopyLocation(static_cast<const HLMRLocationResult*>(record), r);
    } else if (kind == HLMR_KIND_MAINTENANCE) {
      r.info = *static_cast<const HLMRMaintenanceInfo*>(record);
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      records_.push_back(r);
    }
    cv_.notify_all();
  }
  // Waits until a record of that kind has arrived (a generous bound only guards against a
  // hang) and returns the first one.
  Rec WaitFor(int32_t kind, int count = 1) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(90), [&] { return CountLocked(kind) >= count; });
    for (const Rec& r : records_)
      if (r.kind == kind && --count == 0) return r;
    return Rec();
  }
  std::vector<Rec> All() {
    std::lock_guard<std::mutex> lk(mu_);
    return records_;
  }
  int Count(int32_t kind) {
    std::lock_guard<std::mutex> lk(mu_);
    return CountLocked(kind);
  }
  std::vector<int32_t> Stages() {
    std::vector<int32_t> s;
    for (const Rec& r : All())
      if (r.kind == HLMR_KIND_PROGRESS) s.push_back(r.stage);
    return s;
  }

 private:
  int CountLocked(int32_t kind) const {
    int n = 0;
    for (const Rec& r : records_) n += r.kind == kind;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Rec> records_;
};

}  // namespace htest
