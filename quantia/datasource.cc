/*
 * Picks cached records for one upload, packs them into a framed gzip body and remembers which
 * records went in. GetData tries fixed topics in order and then whatever else the cache offers;
 * each attempt first drops what the previous one held. m_pRead keeps the whole read alive while
 * m_pList names just the records in the body, and both last until Complete or the next GetData.
 * Callers therefore need to ask for LastIds before either of these, and call Complete before
 * fetching another body.
 */
#include "quantia/datasource.h"

#include <json/json.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "corelet.h"
#include "platform/bytes.h"
#include "platform/ref.h"
#include "quantia/outside_bind.h"
#include "quantia/records.h"

namespace quantia {

namespace {

// A list made here of some records of a read: what goes to the remove call when only part of
// a read was sent.
class PartList final : public CacheRecordList {
 public:
  // Takes its own reference to each record, so the list stays valid independently of the read it
  // was picked from. The base fields point into items_, which must not change size afterwards.
  explicit PartList(std::vector<IDBQuantia_CacheInfo*> items) : items_(std::move(items)) {
    for (auto* item : items_) item->AddRef();
    m_items = items_.data();
    m_count = static_cast<int32_t>(items_.size());
  }
  ~PartList() override {
    for (auto* item : items_) item->Release();
  }

 private:
  std::vector<IDBQuantia_CacheInfo*> items_;
};

// The record's content as UTF-8, without one trailing "\n"; false when it has none.
bool ContentUtf8(IDBQuantia_CacheInfo* item, std::string* out) {
  const char16_t* content = item ? item->GetContent() : nullptr;
  if (!content || !*content) return false;
  char* utf8 = nullptr;
  if (PALA_Utf8Encode(content, &utf8) < 0 || !utf8) return false;
  out->assign(utf8);
  PALA_FreeMemory(utf8);
  if (!out->empty() && out->back() == '\n') out->pop_back();
  return !out->empty();
}

}  // namespace

// Builds the frame in one allocation. For topic "pc.sysinfo" the header is 23 bytes, so the data
// length sits at offset 27 and the data at 31; 200 compressed bytes give a body of 231. The
// outputs are cleared once the arguments pass, so a later failure leaves a null body and length 0.
int64_t PackUploadBody(const char* text, int64_t textLength, const char* topic, uint8_t** body,
                       int64_t* bodyLength) {
  if (!text || textLength <= 0 || !body || !bodyLength || !topic) return 0;
  *body = nullptr;
  *bodyLength = 0;
  // gzip adds at most a few bytes per 16 KiB block plus its header and trailer.
  const int64_t capacity = textLength + textLength / 1000 + 1024;
  // The compressor takes int32_t lengths. Since capacity is larger than textLength, this one check
  // covers both casts.
  if (capacity > INT32_MAX) return 0;
  std::vector<uint8_t> gz;
  try {
    gz.resize(static_cast<size_t>(capacity));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // Goes in as the room available and comes back as the compressed size.
  int32_t gzLength = static_cast<int32_t>(capacity);
  // Compression happens in memory; no temporary file is named.
  if (GzipCompressBuffer(nullptr, reinterpret_cast<const uint8_t*>(text), static_cast<int32_t>(textLength),
                         gz.data(), &gzLength) != 0 ||
      gzLength <= 0) {
    return 0;
  }
  const std::string header = std::string("{'topic': '") + topic + "'}";
  if (header.size() > UINT32_MAX) return 0;
  const size_t total = 4 + header.size() + 4 + static_cast<size_t>(gzLength);
  auto* out = static_cast<uint8_t*>(std::malloc(total));
  if (!out) return 0;
  zplat::StoreBE(out, total, 0, header.size(), 4);
  std::memcpy(out + 4, header.data(), header.size());
  zplat::StoreBE(out, total, 4 + header.size(), static_cast<uint32_t>(gzLength), 4);
  std::memcpy(out + 8 + header.size(), gz.data(), static_cast<size_t>(gzLength));
  *body = out;
  *bodyLength = static_cast<int64_t>(total);
  return *bodyLength;
}

CHadoopDatasourceInterface::~CHadoopDatasourceInterface() { ReleaseList(); }

void CHadoopDatasourceInterface::ReleaseList() {
  // Both pointers are the same list when the body used the whole read, and that list must be
  // released only once.
  if (m_pList != m_pRead) ReleaseCacheRecordList(m_pList);
  ReleaseCacheRecordList(m_pRead);
  m_pList = nullptr;
  m_pRead = nullptr;
}

int32_t CHadoopDatasourceInterface::Complete(bool sent) {
  // A read may be held without any body made from it; it is still released here, but nothing is
  // removed from the cache.
  if (!m_pList) {
    ReleaseList();
    return 1;
  }
  // The remove call gets m_pList, not m_pRead, so records that were read but not sent are not
  // deleted. It has to run before ReleaseList.
  if (sent) DB_Sync_Quantia_RemoveQuantiaInfo(m_pList, 0);
  ReleaseList();
  return 0;
}

CacheRecordList* CHadoopDatasourceInterface::Read(const char16_t* topic, int32_t count) {
  void* obj = nullptr;
  if (DB_GetInstanceQuantia(u"IDBInQuantia_ReadQuantiaInfo", &obj) != 0 || !obj) return nullptr;
  zplat::Ref<IDBInQuantia_ReadQuantiaInfo> reader(static_cast<IDBInQuantia_ReadQuantiaInfo*>(obj));
  reader->SetTopic(topic);
  reader->SetCount(count);
  CacheRecordList* list = nullptr;
  DB_Sync_Quantia_ReadQuantiaInfo(reader.get(), &list, 0);
  // Turns an empty list into null, so callers that get a list may index m_items up to m_count.
  if (list && (list->m_count <= 0 || !list->m_items)) {
    ReleaseCacheRecordList(list);
    list = nullptr;
  }
  return list;
}

bool CHadoopDatasourceInterface::Skipped(IDBQuantia_CacheInfo* item) const {
  return m_pFilter && item && m_pFilter->ids.count(item->GetId()) != 0;
}

bool CHadoopDatasourceInterface::TopicSkipped(const char* topic) const {
  return m_pFilter && m_pFilter->topics.count(topic) != 0;
}

// Widens a read by the number of records to leave out, since those may come back first. With 25
// ids a batch read asks for 35 records; with 2000 ids the cap makes it 910, still under the read
// limit.
int32_t CHadoopDatasourceInterface::Extra() const {
  // The cache hands out at most 1000 records per read.
  constexpr size_t kMaxExtra = 900;
  return m_pFilter ? static_cast<int32_t>(std::min(m_pFilter->ids.size(), kMaxExtra)) : 0;
}

bool CHadoopDatasourceInterface::Hold(CacheRecordList* list, const std::vector<IDBQuantia_CacheInfo*>& used) {
  m_pRead = list;
  // The read serves as its own remove list when every record was used. If 13 were read and 10
  // used, a PartList of those 10 is made instead. If that allocation fails, m_pRead still owns the
  // read and the caller must drop the body.
  if (static_cast<int32_t>(used.size()) == list->m_count) {
    m_pList = list;
    return true;
  }
  m_pList = new (std::nothrow) PartList(used);
  return m_pList != nullptr;
}

// Reports the keys from m_pList, so the result is empty once Complete or a new read has released
// it.
std::vector<int64_t> CHadoopDatasourceInterface::LastIds() const {
  std::vector<int64_t> ids;
  if (!m_pList || !m_pList->m_items) return ids;
  for (int32_t i = 0; i < m_pList->m_count; ++i) {
    if (m_pList->m_items[i]) ids.push_back(m_pList->m_items[i]->GetId());
  }
  return ids;
}

namespace {

// Drops a body that cannot be handed out after all.
int64_t DropBody(uint8_t** body, int64_t* length) {
  std::free(*body);
  *body = nullptr;
  *length = 0;
  return 0;
}

}  // namespace

int64_t CHadoopDatasourceInterface::ReadSingle(const char16_t* topic, const char* topicText, uint8_t** body,
                                               int64_t* length) {
  ReleaseList();
  if (TopicSkipped(topicText)) return 0;
  CacheRecordList* list = Read(topic, kSingleCount + Extra());
  if (!list) return 0;
  // Stored at once, so that each early return below leaves the list to a later ReleaseList.
  m_pRead = list;
  std::string text;
  for (int32_t i = 0; i < list->m_count; ++i) {
    IDBQuantia_CacheInfo* item = list->m_items[i];
    // Records left out or without content are passed over, and the first usable one makes the body
    // by itself.
    if (Skipped(item) || !ContentUtf8(item, &text)) continue;
    const int64_t n = PackUploadBody(text.data(), static_cast<int64_t>(text.size()), topicText, body, length);
    if (n <= 0) return 0;
    if (!Hold(list, {item})) return DropBody(body, length);
    m_lastTopic = topicText;
    return n;
  }
  return 0;
}

int64_t CHadoopDatasourceInterface::ReadBatch(const char16_t* topic, const char* topicText, uint8_t** body,
                                              int64_t* length) {
  ReleaseList();
  if (TopicSkipped(topicText)) return 0;
  CacheRecordList* list = Read(topic, kBatchCount + Extra());
  if (!list) return 0;
  m_pRead = list;
  Json::Value batch(Json::objectValue);
  // A reference into batch, so appending to logs fills the object that is written out below.
  Json::Value& logs = batch["logs"] = Json::Value(Json::arrayValue);
  std::vector<IDBQuantia_CacheInfo*> used;
  std::string text;
  // Bounded by the records used, not by those read: with three skipped among 13, the other 10
  // still fill the batch.
  for (int32_t i = 0; i < list->m_count && used.size() < static_cast<size_t>(kBatchCount); ++i) {
    IDBQuantia_CacheInfo* item = list->m_items[i];
    if (Skipped(item)) continue;
    // Counted before its content is checked, so a record without content is removed along with the
    // confirmed batch rather than read again each time.
    used.push_back(item);
    if (!ContentUtf8(item, &text)) continue;
    Json::Value record;
    // Text that parses goes in as a JSON value, so {"a":1} is nested as an object; other text is
    // kept as a plain string.
    if (ParseJson(text.data(), text.data() + text.size(), &record)) {
      logs.append(record);
    } else {
      logs.append(Json::Value(text));
    }
  }
  if (logs.empty()) return 0;
  std::string packed = WriteJson(batch);
  packed.pop_back();  // the writer's "\n"
  const int64_t n =
      PackUploadBody(packed.data(), static_cast<int64_t>(packed.size()), topicText, body, length);
  if (n <= 0) return 0;
  if (!Hold(list, used)) return DropBody(body, length);
  m_lastTopic = topicText;
  return n;
}

// Unlike ReadSingle, takes the topic name for the header from the record itself, since the caller
// has it only as UTF-16.
int64_t CHadoopDatasourceInterface::ReadAnyOf(const char16_t* topic, uint8_t** body, int64_t* length) {
  ReleaseList();
  CacheRecordList* list = Read(topic, 1 + Extra());
  if (!list) return 0;
  m_pRead = list;
  std::string text;
  for (int32_t i = 0; i < list->m_count; ++i) {
    IDBQuantia_CacheInfo* item = list->m_items[i];
    if (Skipped(item) || !ContentUtf8(item, &text)) continue;
    char* topicText = nullptr;
    if (PALA_WC2MBEx(item->GetTopic(), &topicText) < 0 || !topicText || !*topicText ||
        TopicSkipped(topicText)) {
      PALA_FreeMemory(topicText);
      return 0;
    }
    const int64_t n = PackUploadBody(text.data(), static_cast<int64_t>(text.size()), topicText, body, length);
    m_lastTopic = topicText;
    PALA_FreeMemory(topicText);
    if (n <= 0) return 0;
    if (!Hold(list, {item})) return DropBody(body, length);
    return n;
  }
  return 0;
}

int64_t CHadoopDatasourceInterface::ReadAny(uint8_t** body, int64_t* length) {
  ReleaseList();
  CacheRecordList* list = nullptr;
  DB_Sync_Quantia_ReadOnceQuantiaInfo(&list, 0);
  if (!list) return 0;
  m_pRead = list;
  // Topics of records left out: the records behind them are looked for topic by topic.
  std::vector<std::u16string> hidden = {u"pc.action", u"pc.userfeedback"};
  bool leftOut = false;
  std::string text;
  for (int32_t i = 0; i < list->m_count && list->m_items; ++i) {
    IDBQuantia_CacheInfo* item = list->m_items[i];
    if (!item) continue;
    if (Skipped(item)) {
      leftOut = true;
      hidden.emplace_back(item->GetTopic());
      continue;
    }
    if (!ContentUtf8(item, &text)) continue;
    char* topic = nullptr;
    if (PALA_WC2MBEx(item->GetTopic(), &topic) < 0 || !topic || !*topic) {
      PALA_FreeMemory(topic);
      return 0;
    }
    if (TopicSkipped(topic)) {
      PALA_FreeMemory(topic);
      // The topic is not added to hidden, since the filter rules out all of its records.
      leftOut = true;
      continue;
    }
    const int64_t n = PackUploadBody(text.data(), static_cast<int64_t>(text.size()), topic, body, length);
    m_lastTopic = topic;
    PALA_FreeMemory(topic);
    if (n <= 0) return 0;
    // Only this record went into the body, so only this one may leave the cache.
    if (!Hold(list, {item})) return DropBody(body, length);
    return n;
  }
  // With nothing left out, the read itself showed there was nothing usable, so no search by topic
  // follows.
  if (!leftOut) return 0;
  std::set<std::u16string> tried;
  for (const auto& topic : hidden) {
    // Several skipped records may share a topic; each topic is queried once.
    if (!tried.insert(topic).second) continue;
    if (const int64_t n = ReadAnyOf(topic.c_str(), body, length); n > 0) return n;
  }
  return 0;
}

// Each step runs only when the ones before it gave no body, so one call yields at most one body.
// The final ReleaseList drops the last fruitless read, after which Complete returns 1.
int64_t CHadoopDatasourceInterface::GetData(uint8_t** body, int64_t* length) {
  if (!body || !length) return 0;
  *body = nullptr;
  *length = 0;
  m_lastTopic.clear();
  int64_t n = ReadSingle(u"pc.sysinfo", "pc.sysinfo", body, length);
  if (n <= 0) n = ReadSingle(u"pc.updatelog", "pc.updatelog", body, length);
  if (n <= 0) n = ReadBatch(u"pc.errorlog", "pc.errorlog", body, length);
  if (n <= 0) n = ReadBatch(u"pc.checklog", "pc.checklog", body, length);
  if (n <= 0) n = ReadAny(body, length);
  if (n <= 0) ReleaseList();
  return n;
}

}  // namespace quantia
