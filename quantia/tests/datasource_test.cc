// The body source against the real cache; bodies decoded by Python (struct, gzip, json).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quantia/datasource.h"
#include "quantia/hadoop_http_sender.h"
#include "quantia/tests/test_env.h"

namespace {

using quantia::CHadoopDatasourceInterface;

// Writes one row through the database interface, as a batch of one item. A failed ASSERT leaves
// only this helper and the calling test goes on, so later expectations may fail as a consequence.
void Put(const char16_t* topic, const std::u16string& content) {
  // Adds room for one pointer to the array base; block, count and capacity are then set by hand.
  // The storage is on the stack, so the array must not be used after Put returns.
  struct Items : CIPtrArrayBase {
    void* one[1];
  } items;
  void* obj = nullptr;
  ASSERT_EQ(DB_GetInstanceQuantia(u"IDBQuantia_CacheInfo", &obj), 0);
  auto* info = static_cast<IDBQuantia_CacheInfo*>(obj);
  info->SetTopic(topic);
  info->SetContent(content.c_str());
  items.one[0] = info;
  items.m_block = items.one;
  items.m_count = items.m_capacity = 1;
  void* w = nullptr;
  ASSERT_EQ(DB_GetInstanceQuantia(u"IDBInQuantia_WriteQuantiaInfo", &w), 0);
  auto* writer = static_cast<IDBInQuantia_WriteQuantiaInfo*>(w);
  writer->SetItems(&items);
  EXPECT_EQ(DB_Sync_Quantia_WriteQuantiaInfo(writer, nullptr), 0);
  writer->Release();
  info->Release();
}

struct Frame {
  std::string raw;     // the body's first bytes, hex
  std::string header;  // the header text
  std::string text;    // the gunzipped record text (UTF-8)
};

// Python takes the frame apart: lengths, header, gzip.
Frame Decode(const uint8_t* body, int64_t length) {
  // The script expects a big-endian 4-byte header length, the header, a big-endian 4-byte data
  // length and the gzip data. Its assert makes the exit status non-zero when either length does
  // not match the bytes.
  const auto r = zvtest::RunCapture(
      {zvtest::PythonPath(), "-c",
       "import struct,sys,gzip\n"
       "b=sys.stdin.buffer.read()\n"
       "(h,)=struct.unpack('>I',b[:4]); hd=b[4:4+h]\n"
       "(d,)=struct.unpack('>I',b[4+h:8+h]); data=b[8+h:]\n"
       "assert len(data)==d and len(hd)==h\n"
       "sys.stdout.buffer.write(b[:4].hex().encode()+b'\\n'+hd+b'\\n'+gzip.decompress(data))\n"},
      std::string(reinterpret_cast<const char*>(body), static_cast<size_t>(length)));
  // An ASSERT is not possible in a function that returns a value; after a failure the newline
  // check below returns an empty frame.
  EXPECT_EQ(r.status, 0);
  Frame f;
  const size_t a = r.out.find('\n');
  // If the first search failed, a + 1 wraps to 0 and this search fails as well. Only the first two
  // newlines split the output, so the record text may contain more.
  const size_t b = r.out.find('\n', a + 1);
  if (a == std::string::npos || b == std::string::npos) return f;
  f.raw = r.out.substr(0, a);
  f.header = r.out.substr(a + 1, b - a - 1);
  f.text = r.out.substr(b + 1);
  return f;
}

class Datasource : public ::testing::Test {
 protected:
  // The next body, decoded; empty when there is none.
  Frame Next() {
    uint8_t* body = nullptr;
    int64_t length = 0;
    const int64_t n = source_.GetData(&body, &length);
    EXPECT_EQ(n, length);
    if (n <= 0) return {};
    Frame f = Decode(body, length);
    // GetData hands over ownership of the body, which must be released with free.
    std::free(body);
    return f;
  }
  size_t Cached() { return qtest::CacheRows().size(); }

  // Declared before source_, so the temporary root exists when the source is built and outlives
  // it.
  qtest::TempRoot root_;
  CHadoopDatasourceInterface source_;
};

TEST_F(Datasource, SingleRecordFrame) {
  Put(u"pc.sysinfo", u"abc\n");
  const Frame f = Next();
  // Hex 17 is 23, the number of bytes in the header text checked next. The newline that ends the
  // record is not part of the sent text.
  EXPECT_EQ(f.raw, "00000017");
  EXPECT_EQ(f.header, "{'topic': 'pc.sysinfo'}");
  EXPECT_EQ(f.text, "abc");
}

TEST_F(Datasource, ErrorBatchKeepsTextsThatAreNotJson) {
  Put(u"pc.errorlog", u"{\"a\":1}\n");
  Put(u"pc.errorlog", u"not json \u00e9\n");
  Put(u"pc.errorlog", u"{\"b\":\"\u4f60\"}\n");
  const Frame f = Next();
  EXPECT_EQ(f.header, "{'topic': 'pc.errorlog'}");
  // The three rows go out as one "logs" array. The row that is not JSON becomes a JSON string, and
  // each row loses its final newline.
  EXPECT_EQ(f.text, "{\"logs\":[{\"a\":1},\"not json \xc3\xa9\",{\"b\":\"\xe4\xbd\xa0\"}]}");
  EXPECT_EQ(qtest::PythonCanonical(f.text + "\n"), f.text + "\n");
}

TEST_F(Datasource, ElevenChecksGoAsTenThenOne) {
  for (int i = 0; i < 11; ++i) Put(u"pc.checklog", zplat::Utf8ToUtf16("{\"n\":" + std::to_string(i) + "}\n"));
  Frame f = Next();
  EXPECT_EQ(f.text, "{\"logs\":[{\"n\":0},{\"n\":1},{\"n\":2},{\"n\":3},{\"n\":4},{\"n\":5},{\"n\":6},{\"n\":7},"
                    "{\"n\":8},{\"n\":9}]}");
  // Complete(true) removes the ten rows just sent and leaves the eleventh. Complete(false) further
  // down lets go of the held row but keeps it in the cache for another try.
  EXPECT_EQ(source_.Complete(true), 0);
  EXPECT_EQ(Cached(), 1u);
  f = Next();
  EXPECT_EQ(f.text, "{\"logs\":[{\"n\":10}]}");
  EXPECT_EQ(source_.Complete(false), 0);
  EXPECT_EQ(Cached(), 1u);
  EXPECT_EQ(source_.Complete(false), 1);  // nothing held any more
}

TEST_F(Datasource, PriorityTopicsFirstThenOneRecordOfAnyTopic) {
  Put(u"pc.action", u"{\"act\":1}\n");
  Put(u"pc.userfeedback", u"{\"fb\":1}\n");
  Put(u"pc.action", u"{\"act\":2}\n");
  Put(u"pc.sysinfo", u"{\"sys\":1}\n");
  Frame f = Next();
  // Written last but sent first, because its topic has priority.
  EXPECT_EQ(f.header, "{'topic': 'pc.sysinfo'}");
  source_.Complete(true);
  f = Next();
  EXPECT_EQ(f.header, "{'topic': 'pc.action'}");
  EXPECT_EQ(f.text, "{\"act\":1}");
  // Only the record that was sent leaves the cache.
  source_.Complete(true);
  const auto rows = qtest::CacheRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].content, "{\"fb\":1}\n");
  EXPECT_EQ(rows[1].content, "{\"act\":2}\n");
  // Of the two rows left, the feedback was written before the second action, so it goes first.
  f = Next();
  EXPECT_EQ(f.header, "{'topic': 'pc.userfeedback'}");
  source_.Complete(false);
  EXPECT_EQ(Cached(), 2u);
}

TEST_F(Datasource, NothingCachedNoBody) {
  // The outputs start with junk values to show that GetData resets both when there is nothing to
  // send.
  uint8_t* body = reinterpret_cast<uint8_t*>(1);
  int64_t length = 5;
  EXPECT_EQ(source_.GetData(&body, &length), 0);
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(length, 0);
  Put(u"pc.sysinfo", u"");  // a record without content gives no body either
  EXPECT_EQ(source_.GetData(&body, &length), 0);
  // Each of these calls spoils one argument: no text, no length, nowhere to put the body.
  EXPECT_EQ(quantia::PackUploadBody(nullptr, 3, "t", &body, &length), 0);
  EXPECT_EQ(quantia::PackUploadBody("abc", 0, "t", &body, &length), 0);
  EXPECT_EQ(quantia::PackUploadBody("abc", 3, "t", nullptr, &length), 0);
}

// The value matches in any letter case, the member name only exactly. "yesterday" rules out a
// prefix match, true and 1 rule out other JSON types, and the last entry is cut off before its
// closing brace.
TEST(UploadAnswer, OnlyAPlainYesConfirms) {
  struct Case {
    const char* answer;
    int result;
  } cases[] = {
      {"{\"isSuccessed\":\"Y\"}", 0},     {"{\"isSuccessed\":\"y\"}", 0},      {"{\"isSuccessed\":\"yes\"}", 0},
      {"{\"isSuccessed\":\"Yes\"}", 0},   {"/* c */ {\"isSuccessed\":\"YES\"}", 0},
      {"{\"isSuccessed\":\"N\"}", -1},    {"{\"isSuccessed\":\"busy\"}", -1},  {"{\"isSuccessed\":\"retry\"}", -1},
      {"{\"isSuccessed\":\"yesterday\"}", -1}, {"{\"isSuccessed\":true}", -1}, {"{\"isSuccessed\":1}", -1},
      {"{\"issuccessed\":\"Y\"}", -1},    {"{}", -1},                          {"[\"Y\"]", -1},
      {"Y", -1},                          {"", -1},                            {"{\"isSuccessed\":\"Y\"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(quantia::CHadoopHttpSender::ParseUploadAnswer(c.answer), c.result) << c.answer;
  EXPECT_EQ(quantia::CHadoopHttpSender::ParseUploadAnswer(nullptr), -1);
}

TEST(UploadInterval, ConfiguredText) {
  struct Case {
    const char* text;
    // Text that parses to 0 selects the default of 600000. "-1" wraps to the largest 32-bit value,
    // and " 42x" shows that a leading blank is skipped and parsing stops at the first non-digit.
    uint32_t ms;
  } cases[] = {{"", 600000}, {"0", 600000}, {"abc", 600000}, {"5000", 5000}, {"-1", 0xFFFFFFFFu}, {" 42x", 42}};
  for (const auto& c : cases) EXPECT_EQ(quantia::CHadoopHttpSender::IntervalFromText(c.text), c.ms) << c.text;
}

}  // namespace
