// The analytics cache, checked through its entry points and through the sqlite3 tool.
#include "tablevane.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/utf.h"
#include "tools/testsupport/log_capture.h"
#include "tools/testsupport/run_capture.h"
#include "tools/testsupport/temp_dir.h"

namespace {

// Exercises the cache from both sides: records go in and come out through the DB_ entry points,
// while the sqlite3 tool looks at or alters the same database file to show what was really stored
// or to pose as another process. Items feeds the two write helpers, and Read returns a list that
// the test must release. A read claims the records it hands out; removing the list deletes their
// rows, and releasing it gives back the claims on rows that remain. So a test that means to
// consume records removes first and releases second.
class Items : public CIPtrArrayBase {
 public:
  ~Items() override {
    // The array holds the reference that DB_GetInstanceQuantia gave for an item, so it must
    // outlive the write call that reads it.
    for (auto* p : store_) static_cast<IDBQuantia_CacheInfo*>(p)->Release();
  }
  void Add(const char16_t* topic, const char16_t* content) {
    void* obj = nullptr;
    EXPECT_EQ(DB_GetInstanceQuantia(u"IDBQuantia_CacheInfo", &obj), 0);
    auto* info = static_cast<IDBQuantia_CacheInfo*>(obj);
    info->SetTopic(topic);
    info->SetContent(content);
    store_.push_back(info);
    // push_back may move the vector's storage, so the base class's view is set again after every
    // addition; a pointer kept from before could dangle.
    m_block = store_.data();
    m_count = static_cast<int32_t>(store_.size());
    m_capacity = m_count;
  }

 private:
  std::vector<void*> store_;
};

int32_t Write(const std::vector<std::pair<std::u16string, std::u16string>>& records, int64_t stamp) {
  // Declared first so that it is destroyed last, after the writer that was given its address has
  // been released.
  Items items;
  for (const auto& [t, c] : records) items.Add(t.c_str(), c.c_str());
  void* w = nullptr;
  EXPECT_EQ(DB_GetInstanceQuantia(u"IDBInQuantia_WriteQuantiaInfo", &w), 0);
  auto* writer = static_cast<IDBInQuantia_WriteQuantiaInfo*>(w);
  writer->SetItems(&items);
  writer->SetStamp(stamp);
  void* result = nullptr;
  const int32_t rc = DB_Sync_Quantia_WriteQuantiaInfo(writer, &result);
  if (result) {
    // Expects every record to be stored, so a write with a record that may be refused goes through
    // StoredCount instead.
    EXPECT_EQ(static_cast<IDBOutQuantia_WriteResult*>(result)->GetStoredCount(),
              static_cast<int32_t>(records.size()));
    static_cast<IDBOutQuantia_WriteResult*>(result)->Release();
  }
  writer->Release();
  return rc;
}

// Returns null when no record can be handed out. Otherwise the caller owns the list, and its
// records stay claimed until ReleaseCacheRecordList.
CacheRecordList* Read(const char16_t* topic, int32_t count) {
  void* r = nullptr;
  EXPECT_EQ(DB_GetInstanceQuantia(u"IDBInQuantia_ReadQuantiaInfo", &r), 0);
  auto* reader = static_cast<IDBInQuantia_ReadQuantiaInfo*>(r);
  reader->SetTopic(topic);
  reader->SetCount(count);
  CacheRecordList* list = nullptr;
  EXPECT_EQ(DB_Sync_Quantia_ReadQuantiaInfo(reader, &list, 0), 0);
  reader->Release();
  return list;
}

std::vector<std::u16string> Contents(CacheRecordList* list) {
  std::vector<std::u16string> out;
  // A null list gives an empty vector, so a test can compare contents without checking the pointer
  // first.
  for (int32_t i = 0; list && i < list->m_count; ++i) out.push_back(list->m_items[i]->GetContent());
  return out;
}

// Opens the file from a second process, so it sees only what the library has committed. The tool
// prints a row per line with columns split by '|', which is the form of the expected strings.
std::string Sql(const std::string& query) {
  const auto r = zvtest::RunCapture({"sqlite3", DB_Quantia_CachePath(), query});
  EXPECT_EQ(r.status, 0);
  return r.out;
}

class Tablevane : public ::testing::Test {
 protected:
  // The framework builds a new fixture for every test, so this scope is set up before the body and
  // torn down after it. The exact row counts below rely on starting with an empty cache.
  zvtest::SysrootScope sysroot_;
  const std::string& root_ = sysroot_.path();
};

TEST_F(Tablevane, StoresUtf16LiterallyAndReadsByTopicInOrder) {
  // Quotes and an SQL statement show that content is stored as data, and the last character needs
  // a surrogate pair in UTF-16.
  const std::u16string tricky = u"it's \"quoted\"'); DROP TABLE quantia_cache; -- \u4f60\u597d \U0001F600";
  ASSERT_EQ(Write({{u"pc.checklog", u"one"}, {u"pc.action", tricky}, {u"pc.checklog", u"two"}}, 1234), 0);
  ASSERT_EQ(Write({{u"pc.checklog", u"three"}}, 99), 0);
  // The file as the sqlite3 tool sees it: UTF-16 texts, the stamp of each write.
  EXPECT_EQ(Sql("PRAGMA encoding;"), "UTF-16le\n");
  // The last row has the smallest stamp, 99 after 1234, so rows are told apart by order of
  // insertion and not by stamp.
  EXPECT_EQ(Sql("SELECT topic, content, stamp FROM quantia_cache ORDER BY id;"),
            "pc.checklog|one|1234\npc.action|" + zplat::Utf16ToUtf8(tricky) + "|1234\npc.checklog|two|1234\n"
            "pc.checklog|three|99\n");
  // "one" is 6F 6E 65 in ASCII; with the low byte first, every letter is followed by 00.
  EXPECT_EQ(Sql("SELECT hex(content) FROM quantia_cache WHERE topic = 'pc.checklog' ORDER BY id LIMIT 1;"),
            "6F006E006500\n");

  // Three records match but two are asked for, so the two oldest come back and "three" must
  // survive the removal below.
  CacheRecordList* list = Read(u"pc.checklog", 2);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Contents(list), (std::vector<std::u16string>{u"one", u"two"}));
  EXPECT_EQ(list->m_items[0]->GetStamp(), 1234);
  EXPECT_EQ(std::u16string(list->m_items[0]->GetTopic()), u"pc.checklog");
  // Removal deletes the rows but does not free the list, which still has to be released.
  ASSERT_EQ(DB_Sync_Quantia_RemoveQuantiaInfo(list, 0), 0);
  ReleaseCacheRecordList(list);
  EXPECT_EQ(Sql("SELECT content FROM quantia_cache ORDER BY id;"), zplat::Utf16ToUtf8(tricky) + "\nthree\n");

  CacheRecordList* any = nullptr;
  ASSERT_EQ(DB_Sync_Quantia_ReadOnceQuantiaInfo(&any, 0), 0);
  EXPECT_EQ(Contents(any), (std::vector<std::u16string>{tricky}));
  ReleaseCacheRecordList(any);  // released without removal: everything stays
  EXPECT_EQ(Sql("SELECT count(*) FROM quantia_cache;"), "2\n");

  EXPECT_EQ(Read(u"pc.sysinfo", 5), nullptr);
  // If the topic were spliced into the SQL text, this condition would match the two rows still in
  // the table.
  EXPECT_EQ(Read(u"' OR 1=1 --", 5), nullptr);
}

TEST_F(Tablevane, TheAnyTopicReadHandsOutTheFirstRecordWithContentAndReleasesWhatWasNotRemoved) {
  // The record with empty content comes first, so a read that went by id alone would hand it out.
  ASSERT_EQ(Write({{u"pc.action", u""}, {u"pc.userfeedback", u"first"}, {u"pc.action", u"second"}}, 5), 0);
  CacheRecordList* any = nullptr;
  ASSERT_EQ(DB_Sync_Quantia_ReadOnceQuantiaInfo(&any, 0), 0);
  EXPECT_EQ(Contents(any), (std::vector<std::u16string>{u"first"}));
  // Claimed by this process until the list is released; released unsent, it is free again.
  EXPECT_EQ(Sql("SELECT content FROM quantia_cache WHERE claim_owner IS NOT NULL;"), "first\n");
  ReleaseCacheRecordList(any);
  EXPECT_EQ(Sql("SELECT count(*) FROM quantia_cache WHERE claim_owner IS NOT NULL;"), "0\n");
  // Sent and removed: the next read hands out the next one; the record without content stays.
  ASSERT_EQ(DB_Sync_Quantia_ReadOnceQuantiaInfo(&any, 0), 0);
  ASSERT_EQ(DB_Sync_Quantia_RemoveQuantiaInfo(any, 0), 0);
  ReleaseCacheRecordList(any);
  ASSERT_EQ(DB_Sync_Quantia_ReadOnceQuantiaInfo(&any, 0), 0);
  EXPECT_EQ(Contents(any), (std::vector<std::u16string>{u"second"}));
  ASSERT_EQ(DB_Sync_Quantia_RemoveQuantiaInfo(any, 0), 0);
  ReleaseCacheRecordList(any);
  ASSERT_EQ(DB_Sync_Quantia_ReadOnceQuantiaInfo(&any, 0), 0);
  // The pointer still held the released list before this call, so null here proves that an empty
  // read clears it.
  EXPECT_EQ(any, nullptr);
  EXPECT_EQ(Sql("SELECT topic, claim_owner IS NULL FROM quantia_cache;"), "pc.action|1\n");
}

// How many records one write stored, by its result object.
int32_t StoredCount(const std::u16string& topic, const std::u16string& content) {
  Items items;
  items.Add(topic.c_str(), content.c_str());
  void* w = nullptr;
  EXPECT_EQ(DB_GetInstanceQuantia(u"IDBInQuantia_WriteQuantiaInfo", &w), 0);
  auto* writer = static_cast<IDBInQuantia_WriteQuantiaInfo*>(w);
  writer->SetItems(&items);
  void* result = nullptr;
  EXPECT_EQ(DB_Sync_Quantia_WriteQuantiaInfo(writer, &result), 0);
  writer->Release();
  // -1 means no result object came back, which keeps that case apart from 0, a record that was
  // refused while the call itself succeeded.
  if (!result) return -1;
  const int32_t n = static_cast<IDBOutQuantia_WriteResult*>(result)->GetStoredCount();
  static_cast<IDBOutQuantia_WriteResult*>(result)->Release();
  return n;
}

TEST_F(Tablevane, KeepsARecordOfUpTo4MiBOfTextAndRefusesALargerOneWithOneRecord) {
  // The cap counts the UTF-16 bytes of topic and content: 4 MiB exactly is kept, one unit more
  // is not.
  const std::u16string topic = u"pc.action";
  // 4194304 bytes are 2097152 units; less the 9 of the topic, that leaves 2097143 for the content.
  const size_t units = (4u << 20) / 2 - topic.size();
  std::u16string content(units, u'a');
  // Every 997th unit becomes a letter from 'b' to 'u', so that a lost or shifted stretch of text
  // would show in the comparison.
  for (size_t i = 0; i < units; i += 997) content[i] = static_cast<char16_t>(u'b' + i % 20);
  zvtest::LogCapture log;
  auto refusals = [&log] {
    int n = 0;
    // rfind with position 0 tests for a prefix only, and the resulting bool adds 0 or 1.
    for (const auto& r : log.Records()) n += r.text.rfind("Tablevane: a record of ", 0) == 0;
    return n;
  };
  EXPECT_EQ(StoredCount(topic, content), 1);
  EXPECT_EQ(Sql("SELECT length(content), bytes FROM quantia_cache;"),
            std::to_string(units) + "|" + std::to_string(4u << 20) + "\n");
  CacheRecordList* list = Read(u"pc.action", 1);
  ASSERT_NE(list, nullptr);
  // EXPECT_EQ would print both texts of two million units on a failure.
  EXPECT_TRUE(Contents(list) == std::vector<std::u16string>{content});
  ReleaseCacheRecordList(list);
  EXPECT_EQ(refusals(), 0);

  // One more unit is two more bytes, hence the 4194306 in the message below.
  EXPECT_EQ(StoredCount(topic, content + u"z"), 0);
  EXPECT_EQ(Sql("SELECT count(*) FROM quantia_cache;"), "1\n");
  EXPECT_EQ(refusals(), 1);
  EXPECT_TRUE(log.Has("Tablevane: a record of 4194306 bytes is over the limit of 4194304, not cached"));
}

TEST_F(Tablevane, RejectsUnknownNamesAndNulls) {
  // A marker that is no real object: an unknown name must leave the output untouched, whereas the
  // failed read further down must set its output to null.
  void* obj = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(DB_GetInstanceQuantia(u"IDBQuantia_Other", &obj), -1);
  EXPECT_EQ(obj, reinterpret_cast<void*>(0x1));
  EXPECT_EQ(DB_GetInstanceQuantia(nullptr, &obj), -1);
  EXPECT_EQ(DB_Sync_Quantia_WriteQuantiaInfo(nullptr, nullptr), -1);
  EXPECT_EQ(DB_Sync_Quantia_RemoveQuantiaInfo(nullptr, 0), -1);
  CacheRecordList* list = reinterpret_cast<CacheRecordList*>(0x1);
  EXPECT_EQ(DB_Sync_Quantia_ReadQuantiaInfo(nullptr, &list, 0), -1);
  EXPECT_EQ(list, nullptr);
}

TEST_F(Tablevane, ConcurrentWritersAndReadersLoseNothing) {
  constexpr int kThreads = 6, kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // Texts such as "t3-17" are unique over all 240 writes, so the distinct count at the end
        // would expose a record stored twice.
        const std::u16string c = zplat::Utf8ToUtf16("t" + std::to_string(t) + "-" + std::to_string(i));
        EXPECT_EQ(Write({{u"pc.checklog", c}}, i), 0);
      }
    });
  }
  // A reader that removes what it reads, at the same time.
  int removed = 0;
  std::thread reader([&] {
    for (int i = 0; i < 20; ++i) {
      // Null is a normal outcome here, as the reader may run before anything has been written.
      if (CacheRecordList* list = Read(u"pc.checklog", 3)) {
        EXPECT_EQ(DB_Sync_Quantia_RemoveQuantiaInfo(list, 0), 0);
        // Only the reader thread changes this counter and the main thread reads it after the join,
        // so it needs no atomic. The count is taken before the release, which ends the list's
        // life.
        removed += list->m_count;
        ReleaseCacheRecordList(list);
      }
    }
  });
  for (auto& th : threads) th.join();
  reader.join();
  EXPECT_EQ(Sql("SELECT count(*) FROM quantia_cache;"), std::to_string(kThreads * kEach - removed) + "\n");
  EXPECT_EQ(Sql("SELECT count(DISTINCT content) FROM quantia_cache;"), std::to_string(kThreads * kEach - removed) + "\n");
}

TEST_F(Tablevane, RecordsHeldByAnotherProcessAreSkippedUntilReleased) {
  ASSERT_EQ(Write({{u"pc.errorlog", u"a"}, {u"pc.errorlog", u"b"}, {u"pc.errorlog", u"c"}}, 1), 0);
  // Another process holds "a": its claim is in the file.
  Sql("UPDATE quantia_cache SET claim_owner = 'other', claim_time = strftime('%s','now') WHERE content = 'a';");
  // Asks for more than exist, so that what is missing can only be due to the claim.
  CacheRecordList* list = Read(u"pc.errorlog", 10);
  EXPECT_EQ(Contents(list), (std::vector<std::u16string>{u"b", u"c"}));
  ReleaseCacheRecordList(list);
  // A claim from long ago belongs to a process that died: the record is offered again.
  Sql("UPDATE quantia_cache SET claim_time = 1000 WHERE content = 'a';");
  list = Read(u"pc.errorlog", 10);
  EXPECT_EQ(Contents(list), (std::vector<std::u16string>{u"a", u"b", u"c"}));
  ReleaseCacheRecordList(list);
  // Covers "a" as well: the read took over its stale claim, and the release cleared it.
  EXPECT_EQ(Sql("SELECT count(*) FROM quantia_cache WHERE claim_owner IS NOT NULL;"), "0\n");
}

TEST_F(Tablevane, ReadsRightAfterOnesThatFoundRecordsStillSkipWhatIsHeldElsewhere) {
  // A read that follows one of its kind that found records goes straight to the write lock;
  // it hands out the same records as any other read.
  ASSERT_EQ(Write({{u"pc.errorlog", u"a"}, {u"pc.errorlog", u"b"}, {u"pc.errorlog", u"c"},
                   {u"pc.action", u"x"}, {u"pc.action", u"y"}},
                  1),
            0);
  // This successful read sets up the case under test, since the next read of the topic then
  // follows one that found records.
  CacheRecordList* list = Read(u"pc.errorlog", 1);
  EXPECT_EQ(Contents(list), (std::vector<std::u16string>{u"a"}));
  ASSERT_EQ(DB_Sync_Quantia_RemoveQuantiaInfo(list, 0), 0);
  ReleaseCacheRecordList(list);
  Sql("UPDATE quantia_cache SET claim_owner = 'other', claim_time = strftime('%s','now') WHERE content = 'b';");
  list = Read(u"pc.errorlog", 10);
  EXPECT_EQ(Contents(list), (std::vector<std::u16string>{u"c"}));
  ReleaseCacheRecordList(list);
  Sql("UPDATE quantia_cache SET claim_owner = 'other', claim_time = strftime('%s','now') WHERE content = 'c';");
  // The first pass follows the read that returned "c", the second follows the empty first pass.
  for (int i = 0; i < 2; ++i) {  // after a read that found records, and after one that did not
    SCOPED_TRACE(i);
    EXPECT_EQ(Read(u"pc.errorlog", 10), nullptr);
  }
  // The same for the any-topic read: the records held elsewhere are passed over.
  CacheRecordList* any = nullptr;
  ASSERT_EQ(DB_Sync_Quantia_ReadOnceQuantiaInfo(&any, 0), 0);
  EXPECT_EQ(Contents(any), (std::vector<std::u16string>{u"x"}));
  ASSERT_EQ(DB_Sync_Quantia_RemoveQuantiaInfo(any, 0), 0);
  ReleaseCacheRecordList(any);
  Sql("UPDATE quantia_cache SET claim_owner = 'other', claim_time = strftime('%s','now') WHERE content = 'y';");
  ASSERT_EQ(DB_Sync_Quantia_ReadOnceQuantiaInfo(&any, 0), 0);
  EXPECT_EQ(any, nullptr);
  // Freeing the claim from outside must be noticed by the next read, even though the one before it
  // found nothing.
  Sql("UPDATE quantia_cache SET claim_owner = NULL, claim_time = NULL WHERE content = 'y';");
  ASSERT_EQ(DB_Sync_Quantia_ReadOnceQuantiaInfo(&any, 0), 0);
  EXPECT_EQ(Contents(any), (std::vector<std::u16string>{u"y"}));
  ReleaseCacheRecordList(any);
  // "a" and "x" were removed, while "b" and "c" still carry the other owner's claim: releasing
  // lists here must not clear claims of others.
  EXPECT_EQ(Sql("SELECT content FROM quantia_cache WHERE claim_owner IS NULL ORDER BY id;"), "y\n");
}

}  // namespace
