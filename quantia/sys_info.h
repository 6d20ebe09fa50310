// The process-wide holder of the identity texts that the client sets and of the machine facts
// that the records report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/mutex.h"

namespace quantia {

class CSysInfo {
 public:
  enum Slot { kSysId, kSessionId, kUid, kCid, kClientVersion, kClientLang, kClientFont, kSlotCount };

  // The one holder, created on first use (safe when threads race), destroyed at process exit.
  static CSysInfo& Instance();

  // A null text leaves the slot as it was.
  void SetSlot(Slot slot, const char* text);
  // The slot's text, "" while it was never set.
  std::string GetSlot(Slot slot) const;

  // Facts, worked out on first need; one that fails stays empty and is tried again next time.
  std::string OSVersion();
  std::string CpuName();
  std::string MemorySize();
  std::string NetworkAdapter();
  std::string Resolution();
  // There is no user account control here.
  static int IsUacEnabled() { return 0; }

  // Tests: fixed facts that are never worked out again (an empty one still is).
  struct Facts {
    std::string os_version, cpu, os_memory, network_adapter, resolution;
  };
  void SetFactsForTest(const Facts& facts);
  void ResetForTest();

  // The computations, each into a buffer of its fixed size.
  static int GetOSVersion(char* buf /*256*/);
  static int GetCpuName(char* buf /*64*/);
  static int GetMemorySize(char* buf /*64*/);
  static int GetNetworkAdapterType(char* buf /*64*/);
  static int GetResolution(char* buf /*128*/);

  // The text shapes, apart from where the numbers come from.
  static void FormatOSVersion(const std::string* productName, int major, int minor, int build,
                              char* buf /*256*/);
  static void FormatMemory(uint64_t totalBytes, char* buf /*64*/);
  static const char* AdapterTypeText(int ifType);
  static int AdapterTypeFromLinux(int arphrd, bool wireless);
  static void FormatResolution(int width, int height, char* buf /*128*/);

 private:
  CSysInfo() = default;
  enum FactSlot { kOsVersionFact, kCpuFact, kMemoryFact, kAdapterFact, kResolutionFact, kFactCount };
  using Compute = int (*)(char*);
  std::string Fact(FactSlot fact, Compute compute, size_t size) EXCLUDES(mu_);

  mutable zplat::Mutex mu_;
  std::string facts_[kFactCount] GUARDED_BY(mu_);
  std::optional<std::string> slots_[kSlotCount] GUARDED_BY(mu_);
};

}  // namespace quantia
