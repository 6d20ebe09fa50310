/*
 * Holds caller-supplied texts and machine facts for the whole process, both guarded by one mutex.
 * Each fact getter goes through Fact, which returns the stored text or runs a static computation
 * into a buffer of fixed size and keeps what it wrote. The computations query the kernel, the
 * processor or the X display and pass the raw values to separate formatting functions that read no
 * system state. An empty text doubles as the mark for a fact that is not known.
 */
#include "quantia/sys_info.h"

#include <dlfcn.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include "quantia/records.h"
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace quantia {

namespace {

// Fact allocates exactly these sizes and the computations write through a bare char*, so a size
// used on the two sides must stay the same constant.
constexpr size_t kOsVersionSize = 256;
constexpr size_t kCpuSize = 64;
constexpr size_t kMemorySize = 64;
constexpr size_t kAdapterSize = 64;
constexpr size_t kResolutionSize = 128;

// Cuts to size - 1 bytes and then terminates: 70 bytes into a buffer of 64 keep the first 63. size
// must be at least 1, because size - 1 would wrap at 0.
void CopyText(const std::string& s, char* buf, size_t size) {
  const size_t n = s.size() < size - 1 ? s.size() : size - 1;
  std::memcpy(buf, s.data(), n);
  buf[n] = 0;
}

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// PRETTY_NAME (else NAME) of the os-release file, unquoted.
bool ReadProductName(std::string* out) {
  // The second path is read only when the first cannot be opened or yields no name.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::string line, pretty, name;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = Trim(line.substr(0, eq));
      std::string value = Trim(line.substr(eq + 1));
      // Quotes go only as a matching pair; the length test keeps a lone quote character from
      // counting as both ends.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      if (key == "PRETTY_NAME") pretty = value;
      if (key == "NAME") name = value;
    }
    *out = !pretty.empty() ? pretty : name;
    if (!out->empty()) return true;
  }
  return false;
}

// Returns the first line only. A file that cannot be opened gives "", which callers treat as
// absent.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return Trim(s);
}

}  // namespace

CSysInfo& CSysInfo::Instance() {
  static CSysInfo holder;  // initialisation is thread-safe; destroyed at process exit
  return holder;
}

void CSysInfo::SetSlot(Slot slot, const char* text) {
  if (!text || slot < 0 || slot >= kSlotCount) return;
  // The copy is made before locking, so the mutex is held only for the move.
  std::string copy(text);
  zplat::MutexLock hold(&mu_);
  slots_[slot] = std::move(copy);
}

std::string CSysInfo::GetSlot(Slot slot) const {
  if (slot < 0 || slot >= kSlotCount) return {};
  zplat::MutexLock hold(&mu_);
  return slots_[slot].value_or(std::string());
}

std::string CSysInfo::Fact(FactSlot fact, Compute compute, size_t size) {
  {
    zplat::MutexLock hold(&mu_);
    if (!facts_[fact].empty()) return facts_[fact];
  }
  // Worked out without the lock: reading the display may take a while.
  std::string buf(size, '\0');
  buf[0] = 0;
  // The return code is ignored and only the text counts: GetOSVersion returns 2 without a product
  // name, yet its "Linux ..." text is kept.
  compute(buf.data());
  buf.resize(std::strlen(buf.c_str()));
  zplat::MutexLock hold(&mu_);
  // Two threads may compute the same fact at once; the first non-empty result stored wins, and
  // both return that one.
  if (facts_[fact].empty()) facts_[fact] = buf;
  return facts_[fact];
}

std::string CSysInfo::OSVersion() { return Fact(kOsVersionFact, &GetOSVersion, kOsVersionSize); }
std::string CSysInfo::CpuName() { return Fact(kCpuFact, &GetCpuName, kCpuSize); }
std::string CSysInfo::MemorySize() { return Fact(kMemoryFact, &GetMemorySize, kMemorySize); }
std::string CSysInfo::NetworkAdapter() { return Fact(kAdapterFact, &GetNetworkAdapterType, kAdapterSize); }
std::string CSysInfo::Resolution() { return Fact(kResolutionFact, &GetResolution, kResolutionSize); }

void CSysInfo::SetFactsForTest(const Facts& f) {
  zplat::MutexLock hold(&mu_);
  facts_[kOsVersionFact] = f.os_version;
  facts_[kCpuFact] = f.cpu;
  facts_[kMemoryFact] = f.os_memory;
  facts_[kAdapterFact] = f.network_adapter;
  facts_[kResolutionFact] = f.resolution;
}

void CSysInfo::ResetForTest() {
  zplat::MutexLock hold(&mu_);
  for (auto& f : facts_) f.clear();
  for (auto& s : slots_) s.reset();
}

// --- operating system --------------------------------------------------------------------

void CSysInfo::FormatOSVersion(const std::string* productName, int major, int minor, int build,
                               char* buf) {
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "%d.%d.%d", major, minor, build);
  std::string text;
  if (productName) {
    // The product name from its first blank on (blank included), a blank, the numbers.
    const size_t blank = productName->find(' ');
    // "Debian GNU/Linux 12" with 6.1.0 becomes " GNU/Linux 12 6.1.0", leading blank included; a
    // one-word name such as "Fedora" leaves just " 6.1.0".
    text = (blank == std::string::npos ? std::string() : productName->substr(blank)) + " " + numbers;
  } else {
    text = std::string("Linux ") + numbers;
  }
  CopyText(text, buf, kOsVersionSize);
}

int CSysInfo::GetOSVersion(char* buf) {
  if (!buf) return 1;
  utsname u{};
  if (uname(&u) != 0) return 2;
  int v[3] = {0, 0, 0};
  const char* p = u.release;
  // Reads up to three dotted numbers and stops at the first other character: "6.1.0-18-amd64"
  // gives 6, 1, 0 and "5.15-rc1" gives 5, 15, 0.
  for (int i = 0; i < 3 && std::isdigit(static_cast<unsigned char>(*p)); ++i) {
    int n = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
      // Stops growing once nine digits are reached, so n stays at or below 999999999 and cannot
      // overflow an int; further digits are still skipped.
      if (n < 100000000) n = n * 10 + (*p - '0');
      ++p;
    }
    v[i] = n;
    if (*p != '.') break;
    ++p;
  }
  std::string product;
  const bool haveProduct = ReadProductName(&product);
  FormatOSVersion(haveProduct ? &product : nullptr, v[0], v[1], v[2], buf);
  return haveProduct ? 0 : 2;
}

// --- processor -----------------------------------------------------------------------------

int CSysInfo::GetCpuName(char* buf) {
  if (!buf) return 0;
  // The brand text fills at most 3 x 16 = 48 bytes, so the zeroed rest of the array terminates it.
  char brand[kCpuSize] = {};
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // The first call reports the highest extended leaf; the brand text needs 0x80000002 to
  // 0x80000004, so all three must exist before they are read.
  if (__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) && eax >= 0x80000004u) {
    for (unsigned leaf = 0; leaf < 3; ++leaf) {
      unsigned r[4] = {};
      __get_cpuid(0x80000002u + leaf, &r[0], &r[1], &r[2], &r[3]);
      std::memcpy(brand + 16 * leaf, r, 16);
    }
  }
#endif
  // An x86 processor that lacks the brand leaves comes here too.
  if (!brand[0]) {
    // Not an x86 processor: the kernel's model name.
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string key = Trim(line.substr(0, colon));
      if (key == "model name" || key == "Model" || key == "cpu model") {
        CopyText(Trim(line.substr(colon + 1)), brand, sizeof brand);
        break;
      }
    }
  }
  CopyText(brand, buf, kCpuSize);
  return 0;
}

// --- memory --------------------------------------------------------------------------------

void CSysInfo::FormatMemory(uint64_t totalBytes, char* buf) {
  // 536870912 bytes are 512 MiB and stay in MB; 17179869184 bytes are 16384 MiB and become 16 GB.
  // Exactly 1024 MiB already counts as GB.
  const double mib = static_cast<double>(totalBytes) / 1048576.0;
  const std::string text = mib < 1024 ? FixedText(mib, 2) + " MB" : FixedText(mib / 1024, 2) + " GB";
  std::snprintf(buf, kMemorySize, "%s", text.c_str());
}

int CSysInfo::GetMemorySize(char* buf) {
  if (!buf) return 0;
  struct sysinfo si {};
  if (sysinfo(&si) != 0) {
    buf[0] = 0;
    return errno;
  }
  // totalram counts units of mem_unit bytes; widening before the multiplication keeps the product
  // from overflowing where unsigned long has 32 bits.
  FormatMemory(static_cast<uint64_t>(si.totalram) * si.mem_unit, buf);
  return 0;
}

// --- network adapter -----------------------------------------------------------------------

const char* CSysInfo::AdapterTypeText(int ifType) {
  // The codes 71 and 131 from AdapterTypeFromLinux have no text here, so such an adapter yields ""
  // although GetNetworkAdapterType returns 0.
  switch (ifType) {
    case 1: return "OTHER";
    case 6: return "ETHERNET";
    case 9: return "TOKENRING";
    case 15: return "FDDI";
    case 23: return "PPP";
    case 24: return "LOOPBACK";
    case 28: return "SLIP";
    default: return "";
  }
}

// The interface kinds of this platform in the numbering of the adapter-type table.
int CSysInfo::AdapterTypeFromLinux(int arphrd, bool wireless) {
  switch (arphrd) {
    // Linux reports ordinary Wi-Fi interfaces as Ethernet too, so only the wireless flag tells
    // them apart.
    case ARPHRD_ETHER: return wireless ? 71 : 6;
    case ARPHRD_IEEE802_TR: return 9;
    case ARPHRD_FDDI: return 15;
    case ARPHRD_PPP: return 23;
    case ARPHRD_LOOPBACK: return 24;
    case ARPHRD_SLIP: case ARPHRD_CSLIP: case ARPHRD_SLIP6: case ARPHRD_CSLIP6: return 28;
    case ARPHRD_TUNNEL: case ARPHRD_TUNNEL6: case ARPHRD_SIT: case ARPHRD_IPGRE: case ARPHRD_NONE:
      return 131;  // tunnel
    case ARPHRD_IEEE80211: case ARPHRD_IEEE80211_PRISM: case ARPHRD_IEEE80211_RADIOTAP: return 71;
    default: return 1;
  }
}

int CSysInfo::GetNetworkAdapterType(char* buf) {
  if (!buf) return -1;
  buf[0] = 0;
  // The adapter list of the platform leaves out the loopback interface; the first adapter is
  // the one with the lowest interface index.
  struct if_nameindex* names = if_nameindex();
  if (!names) return -1;
  int type = -1;
  // The array ends with an entry whose index is 0 and whose name is null.
  for (struct if_nameindex* it = names; it->if_index != 0 && it->if_name; ++it) {
    const std::string dir = std::string("/sys/class/net/") + it->if_name;
    const std::string t = ReadSmallFile(dir + "/type");
    if (t.empty()) continue;
    const int arphrd = std::atoi(t.c_str());
    if (arphrd == ARPHRD_LOOPBACK) continue;
    struct stat st {};
    // Either sysfs entry is enough to mark the interface as wireless.
    const bool wireless = stat((dir + "/wireless").c_str(), &st) == 0 || stat((dir + "/phy80211").c_str(), &st) == 0;
    type = AdapterTypeFromLinux(arphrd, wireless);
    break;
  }
  if_freenameindex(names);
  // Still -1 when no interface other than loopback had a readable type; buf then stays empty.
  if (type < 0) return -1;
  CopyText(AdapterTypeText(type), buf, kAdapterSize);
  return 0;
}

// --- resolution ----------------------------------------------------------------------------

void CSysInfo::FormatResolution(int width, int height, char* buf) {
  std::snprintf(buf, kResolutionSize, "%d\u00d7%d", width, height);
}

// The primary screen of the X display, when one is open; the X library is optional.
int CSysInfo::GetResolution(char* buf) {
  if (!buf) return -1;
  buf[0] = 0;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return -1;
  void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!x11) return -1;
  using OpenFn = void* (*)(const char*);
  using CloseFn = int (*)(void*);
  using ScreenFn = int (*)(void*);
  using SizeFn = int (*)(void*, int);
  auto open = reinterpret_cast<OpenFn>(dlsym(x11, "XOpenDisplay"));
  auto close = reinterpret_cast<CloseFn>(dlsym(x11, "XCloseDisplay"));
  auto screen = reinterpret_cast<ScreenFn>(dlsym(x11, "XDefaultScreen"));
  auto width = reinterpret_cast<SizeFn>(dlsym(x11, "XDisplayWidth"));
  auto height = reinterpret_cast<SizeFn>(dlsym(x11, "XDisplayHeight"));
  int rc = -1;
  // All five functions must be found before the first call, so a partly resolved library never
  // leaves a display open.
  if (open && close && screen && width && height) {
    if (void* dpy = open(nullptr)) {
      const int s = screen(dpy);
      FormatResolution(width(dpy, s), height(dpy, s), buf);
      close(dpy);
      rc = 0;
    }
  }
  // The X library registers exit handlers; it stays mapped.
  return rc;
}

}  // namespace quantia
