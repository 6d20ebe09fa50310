// Writing records into the analytics cache of Tablevane.
#pragma once

#include <string>

#include "tablevane.h"

namespace quantia {

// The writer's item array: owns one reference to each item; the block grows in steps of 10
// through the helper library's allocator.
class CIPtrArray final : public CIPtrArrayBase {
 public:
  CIPtrArray() = default;
  ~CIPtrArray() override;
  CIPtrArray(const CIPtrArray&) = delete;
  CIPtrArray& operator=(const CIPtrArray&) = delete;

  // Takes over the caller's reference. The index, or -1 for a null item or a failed growth.
  [[nodiscard]] int32_t Add(IDBQuantia_CacheInfo* item);
  int32_t Count() const { return m_count; }
  IDBQuantia_CacheInfo* At(int32_t i) const { return static_cast<IDBQuantia_CacheInfo*>(m_block[i]); }
  void RemoveAll();

  static constexpr int32_t kGrowBy = 10;
};

// Caches one record of the topic: a record object with the text as UTF-16, written with a fresh
// stamp. wantResult asks the writer for its result object (and releases it).
void CacheRecord(const char16_t* topic, const std::string& text, bool wantResult);

}  // namespace quantia
