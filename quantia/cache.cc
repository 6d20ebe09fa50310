/*
 * Turns one text into a cache record and hands it to the analytics writer. CacheRecord fills a
 * record object, moves its reference into a CIPtrArray, and passes that array with a stamp to the
 * write call. The array frees what it still holds when the function ends, so a record belongs to
 * either the local reference or the array, never to both.
 */
#include "quantia/cache.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "corelet.h"
#include "platform/ref.h"
#include "quantia/outside_bind.h"

namespace quantia {

namespace {

// A new object of the cache by interface name, held; empty when there is none.
template <typename T>
zplat::Ref<T> CacheObject(const char16_t* name) {
  void* obj = nullptr;
  if (DB_GetInstanceQuantia(name, &obj) != 0) return zplat::Ref<T>();
  return zplat::Ref<T>(static_cast<T*>(obj));
}

}  // namespace

CIPtrArray::~CIPtrArray() { RemoveAll(); }

int32_t CIPtrArray::Add(IDBQuantia_CacheInfo* item) {
  if (!item) return -1;
  if (m_count + 1 > m_capacity) {
    const int32_t capacity = m_capacity + kGrowBy;
    void* block = m_block;
    if (PALA_ReallocMemory(&block, static_cast<size_t>(capacity) * sizeof(void*)) != 0) return -1;
    m_block = static_cast<void**>(block);
    // Clears only the new slots, because Add releases whatever non-null pointer it finds in a
    // slot. Growing from 10 to 20 clears slots 10 to 19.
    std::memset(m_block + m_capacity, 0, static_cast<size_t>(kGrowBy) * sizeof(void*));
    m_capacity = capacity;
  }
  const int32_t index = m_count;
  if (auto* old = static_cast<IDBQuantia_CacheInfo*>(m_block[index])) old->Release();
  m_block[index] = item;
  ++m_count;
  return index;
}

void CIPtrArray::RemoveAll() {
  for (int32_t i = 0; i < m_count; ++i) {
    if (auto* item = static_cast<IDBQuantia_CacheInfo*>(m_block[i])) item->Release();
  }
  PALA_FreeMemory(m_block);
  m_block = nullptr;
  m_count = 0;
  m_capacity = 0;
}

void CacheRecord(const char16_t* topic, const std::string& text, bool wantResult) {
  CIPtrArray items;
  if (zplat::Ref<IDBQuantia_CacheInfo> info = CacheObject<IDBQuantia_CacheInfo>(u"IDBQuantia_CacheInfo")) {
    info->SetTopic(topic);
    // UTF-8 never takes more UTF-16 units than bytes; the rest is room for the terminator.
    const size_t units = 2 * text.size() + 2;
    // The length goes to the converter as int32_t, hence the limit. The buffer starts zeroed; five
    // bytes of text get 12 units. Without a buffer the record goes on with its topic only.
    char16_t* wide = units <= static_cast<size_t>(INT32_MAX) ? new (std::nothrow) char16_t[units]() : nullptr;
    if (wide) {
      PALA_MB2WC(text.c_str(), wide, static_cast<int32_t>(units));
      info->SetContent(wide);
      delete[] wide;
    }
    // The array takes over the reference when it can hold it.
    if (items.Add(info.get()) >= 0) (void)info.detach();
  }
  if (auto writer = CacheObject<IDBInQuantia_WriteQuantiaInfo>(u"IDBInQuantia_WriteQuantiaInfo")) {
    writer->SetItems(&items);
    writer->SetStamp(GetLedgerStamp());
    void* result = nullptr;
    // A null out pointer tells the writer that no result is wanted; result then stays null and
    // held is empty.
    DB_Sync_Quantia_WriteQuantiaInfo(writer.get(), wantResult ? &result : nullptr);
    zplat::Ref<IDBOutQuantia_WriteResult> held(static_cast<IDBOutQuantia_WriteResult*>(result));
  }
}

}  // namespace quantia
