// Entry points of the analytics cache library Tablevane ("Tablevane.dll" -> libTablevane.so).
// Records are (topic, content, stamp); texts are UTF-16. Objects are reference-counted and
// freed by this library; their slot order is part of the interface.
#pragma once

#include <atomic>
#include <cstdint>

// One cache record.
class IDBQuantia_CacheInfo {
 public:
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;
  virtual int64_t GetId() = 0;     // the record's key in the cache; 0 before it is stored
  virtual int64_t GetStamp() = 0;  // the writer's stamp; 0 before it is stored
  virtual void SetTopic(const char16_t* topic) = 0;
  virtual const char16_t* GetTopic() = 0;  // never null; valid while the object lives
  virtual void SetContent(const char16_t* content) = 0;
  virtual const char16_t* GetContent() = 0;  // never null
 protected:
  ~IDBQuantia_CacheInfo() = default;
};

// The writer's item array: a growable block of record pointers owned by the caller. Only the
// field order matters to this library, which reads the block and the count.
class CIPtrArrayBase {
 public:
  virtual ~CIPtrArrayBase() = default;
  int32_t m_flag = 1;
  void** m_block = nullptr;
  int32_t m_count = 0;
  int32_t m_capacity = 0;
};

// A batch write.
class IDBInQuantia_WriteQuantiaInfo {
 public:
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;
  virtual void SetStamp(int64_t stamp) = 0;
  virtual int64_t GetStamp() = 0;
  virtual void SetItems(const CIPtrArrayBase* items) = 0;  // read during the write only
 protected:
  ~IDBInQuantia_WriteQuantiaInfo() = default;
};

// What a write reports back.
class IDBOutQuantia_WriteResult {
 public:
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;
  virtual int32_t GetStoredCount() = 0;
 protected:
  ~IDBOutQuantia_WriteResult() = default;
};

// A read request: the records of one topic, at most a count.
class IDBInQuantia_ReadQuantiaInfo {
 public:
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;
  virtual void SetTopic(const char16_t* topic) = 0;
  virtual const char16_t* GetTopic() = 0;
  virtual void SetCount(int32_t count) = 0;
 protected:
  ~IDBInQuantia_ReadQuantiaInfo() = default;
};

// A list of read records. Releasing: interlocked decrement of m_refs; at zero call m_release
// when set, else the deleting destructor.
class CacheRecordList {
 public:
  virtual ~CacheRecordList() = default;
  std::atomic<int32_t> m_refs{1};
  IDBQuantia_CacheInfo** m_items = nullptr;
  int32_t m_count = 0;
  int32_t m_reserved = 0;
  void (*m_release)(CacheRecordList* list) = nullptr;
};

inline void ReleaseCacheRecordList(CacheRecordList* list) {
  if (!list) return;
  if (list->m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (list->m_release) {
      list->m_release(list);
    } else {
      delete list;
    }
  }
}

#define TBLV_API extern "C" __attribute__((visibility("default")))

// Makes a new object by interface name ("IDBQuantia_CacheInfo", "IDBInQuantia_WriteQuantiaInfo",
// "IDBInQuantia_ReadQuantiaInfo"). 0 ok; -1 unknown name or failure, *out left as it was.
TBLV_API int32_t DB_GetInstanceQuantia(const char16_t* name, void** out);
// Stores the writer's items with its stamp before returning. 0 ok, -1 failure (nothing stored).
// When result is not null it receives a new IDBOutQuantia_WriteResult.
TBLV_API int32_t DB_Sync_Quantia_WriteQuantiaInfo(IDBInQuantia_WriteQuantiaInfo* writer,
                                                  void** result);
// The oldest records of the reader's topic, at most its count, in insertion order. *out stays
// null when there are none. Records handed to a live list of another process are skipped.
TBLV_API int32_t DB_Sync_Quantia_ReadQuantiaInfo(IDBInQuantia_ReadQuantiaInfo* reader,
                                                 CacheRecordList** out, int32_t reserved);
// The oldest records of any topic, in insertion order.
TBLV_API int32_t DB_Sync_Quantia_ReadOnceQuantiaInfo(CacheRecordList** out, int32_t reserved);
// Deletes exactly the listed records. 0 ok, -1 failure.
TBLV_API int32_t DB_Sync_Quantia_RemoveQuantiaInfo(CacheRecordList* list, int32_t reserved);
// Test support: the cache's bounds (rows, bytes of UTF-16 text, age in seconds, bytes of one
// record); 0 or less restores a bound's default.
TBLV_API void DB_Quantia_SetLimitsForTesting(int64_t rows, int64_t bytes, int64_t ageSeconds,
                                             int64_t recordBytes);
// The cache file in use (UTF-8 path); for tools and tests.
TBLV_API const char* DB_Quantia_CachePath();
