// The upload body source: cached records, most urgent topic first, packed into framed,
// gzip-compressed bodies; the records of a confirmed body leave the cache.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "tablevane.h"

namespace quantia {

// What the body source leaves out: topics (for the rest of a cycle) and records by key.
struct SendFilter {
  std::set<std::string> topics;
  std::unordered_set<int64_t> ids;
};

class CStreamDatasourceInterface {
 public:
  virtual ~CStreamDatasourceInterface() = default;
  // The next body (allocated with malloc, freed by the caller with free) and its length; 0 when
  // there is nothing to send.
  virtual int64_t GetData(uint8_t** body, int64_t* length) = 0;
  // sent: the server confirmed the last body, so its records are deleted. 1 when there was
  // nothing held, else 0.
  virtual int32_t Complete(bool sent) = 0;
  // Records and topics to leave out of later bodies (null: none); kept by pointer.
  virtual void SetFilter(const SendFilter* filter) = 0;
  // The keys and the topic of the records in the last body.
  virtual std::vector<int64_t> LastIds() const = 0;
  virtual std::string LastTopic() const = 0;
};

class CHadoopDatasourceInterface final : public CStreamDatasourceInterface {
 public:
  CHadoopDatasourceInterface() = default;
  ~CHadoopDatasourceInterface() override;
  CHadoopDatasourceInterface(const CHadoopDatasourceInterface&) = delete;
  CHadoopDatasourceInterface& operator=(const CHadoopDatasourceInterface&) = delete;

  int64_t GetData(uint8_t** body, int64_t* length) override;
  int32_t Complete(bool sent) override;
  void SetFilter(const SendFilter* filter) override { m_pFilter = filter; }
  std::vector<int64_t> LastIds() const override;
  std::string LastTopic() const override { return m_lastTopic; }

  // How many records each topic packs into one body.
  static constexpr int32_t kSingleCount = 1;
  static constexpr int32_t kBatchCount = 10;

 private:
  void ReleaseList();
  int64_t ReadSingle(const char16_t* topic, const char* topicText, uint8_t** body, int64_t* length);
  int64_t ReadBatch(const char16_t* topic, const char* topicText, uint8_t** body, int64_t* length);
  int64_t ReadAny(uint8_t** body, int64_t* length);
  CacheRecordList* Read(const char16_t* topic, int32_t count);
  bool Skipped(IDBQuantia_CacheInfo* item) const;
  bool TopicSkipped(const char* topic) const;
  // How many more records a read asks for, so that records left out do not hide the others.
  int32_t Extra() const;
  // Holds list for Complete, with only `used` of it when the body took part of the read.
  [[nodiscard]] bool Hold(CacheRecordList* list, const std::vector<IDBQuantia_CacheInfo*>& used);
  int64_t ReadAnyOf(const char16_t* topic, uint8_t** body, int64_t* length);

  // The records of the last body: deleted when it is confirmed.
  CacheRecordList* m_pList = nullptr;
  // What the last read took out of the cache (released with the list above).
  CacheRecordList* m_pRead = nullptr;
  const SendFilter* m_pFilter = nullptr;
  std::string m_lastTopic;
};

// Frames a record text: 4-byte big-endian header length, the header "{'topic': '<topic>'}",
// 4-byte big-endian data length, the gzip data. The body is malloc'd. Returns the body length,
// 0 (no body) for empty input or a failed compression.
[[nodiscard]] int64_t PackUploadBody(const char* text, int64_t textLength, const char* topic, uint8_t** body,
                                     int64_t* bodyLength);

}  // namespace quantia
