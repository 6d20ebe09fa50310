// The frames between the session library and its hub: what round-trips, what is refused, and
// how received records are rebuilt (pointers come from the parts, never from the bytes).
#include "outside/wirevane/hub_wire.h"

#include <gtest/gtest.h>

#include <cstring>

#include "wirevane/wirevane_harness.h"

namespace wirevane {
namespace {

// EncodeFrame puts a four-byte length in front of the frame and ParseFrame takes what follows it,
// so the helper skips it. Without the size check, `framed.size() - 4` would wrap to a huge count
// on a shorter input.
bool Parse(const Bytes& framed, Frame* out) {
  if (framed.size() < 4) return false;
  return ParseFrame(reinterpret_cast<const uint8_t*>(framed.data()) + 4, framed.size() - 4, out);
}

// The count takes in the zero unit that c_str() guarantees after the text: u"one" gives (3 + 1) *
// 2 = 8 bytes.
Bytes Text16(const std::u16string& s) {
  return Bytes(reinterpret_cast<const char*>(s.c_str()), (s.size() + 1) * 2);
}

// A well-formed frame that the refusal tests spoil one field at a time. The record has exactly the
// size of the entry's struct and the part holds two whole members, so a refusal can be put down to
// the spoiled field.
Frame SendFrame() {
  Frame f;
  f.type = FrameType::kSend;
  f.request = 0x1122334455667788ull;
  f.entry = WRVH_SEND_MEMBER_INFO;
  f.id = u"bob";
  f.record.assign(sizeof(__WRVS_MEDIA_CFMEMBERACTION), '\x07');
  f.parts = {Bytes(2 * sizeof(WRVS_MEDIA_CFMEMBER), 'm')};
  return f;
}

TEST(HubWire, FramesRoundTrip) {
  Frame in = SendFrame();
  Frame out;
  const Bytes framed = EncodeFrame(in);
  uint32_t len;
  // The length counts the bytes after itself, not its own four.
  std::memcpy(&len, framed.data(), 4);
  EXPECT_EQ(len, framed.size() - 4);
  ASSERT_TRUE(Parse(framed, &out));
  EXPECT_EQ(out.type, FrameType::kSend);
  EXPECT_EQ(out.request, in.request);
  EXPECT_EQ(out.entry, in.entry);
  EXPECT_EQ(out.id, u"bob");
  EXPECT_EQ(out.record, in.record);
  EXPECT_EQ(out.parts, in.parts);

  // `out` still holds the values of the send frame here, so the checks below also show that
  // parsing overwrites them.
  Frame answer;
  answer.type = FrameType::kAnswer;
  answer.answer_id = 9;
  answer.result = 6;
  answer.has_detail = 1;
  answer.reason = 310;
  ASSERT_TRUE(Parse(EncodeFrame(answer), &out));
  EXPECT_EQ(out.answer_id, 9u);
  EXPECT_EQ(out.result, 6);
  EXPECT_EQ(out.reason, 310);
}

TEST(HubWire, EveryTruncationAndAnyTrailingByteIsRefused) {
  const Bytes framed = EncodeFrame(SendFrame());
  const Bytes body = framed.substr(4);
  Frame out;
  // The loop runs over every proper prefix, the empty one included, and calls ParseFrame directly
  // because the cut is in the body, not in the length in front of it.
  for (size_t n = 0; n < body.size(); ++n)
    EXPECT_FALSE(ParseFrame(reinterpret_cast<const uint8_t*>(body.data()), n, &out)) << n;
  // One byte too many is refused as well: the parser has to end exactly at the end of its input.
  const Bytes longer = body + "x";
  EXPECT_FALSE(ParseFrame(reinterpret_cast<const uint8_t*>(longer.data()), longer.size(), &out));
}

TEST(HubWire, FieldsOutOfBoundsAreRefused) {
  // The bounds are passed by the smallest step: one part more than kMaxParts, one byte more than
  // kMaxPartBytes. An id of kIdUnits units is already too long, since the field keeps its last
  // unit for the zero.
  struct Case {
    const char* what;
    void (*spoil)(Frame*);
  } cases[] = {
      {"record of the wrong size", [](Frame* f) { f->record.pop_back(); }},
      {"entry not sent to a peer", [](Frame* f) { f->entry = WRVH_PRO_IQ_RESULT; }},
      {"too many parts", [](Frame* f) { f->parts.assign(kMaxParts + 1, Bytes("p")); }},
      {"part too long", [](Frame* f) { f->parts = {Bytes(kMaxPartBytes + 1, 'p')}; }},
      {"id too long", [](Frame* f) { f->id.assign(kIdUnits, u'x'); }},
  };
  for (const Case& c : cases) {
    // A fresh frame for each case, so that the spoiled fields do not add up.
    Frame f = SendFrame();
    c.spoil(&f);
    Frame out;
    EXPECT_FALSE(Parse(EncodeFrame(f), &out)) << c.what;
  }
  // An id with a zero unit in it.
  Frame f = SendFrame();
  // The explicit length of 3 keeps the inner zero; built from the pointer alone, the string would
  // end at it and be the valid id "b".
  f.id = std::u16string(u"b\0b", 3);
  Frame out;
  EXPECT_FALSE(Parse(EncodeFrame(f), &out));
  // A hello needs an id.
  Frame hello;
  hello.type = FrameType::kHello;
  EXPECT_FALSE(Parse(EncodeFrame(hello), &out));
}

TEST(HubWire, SessionRecordsAreRebuiltFromTheirParts) {
  MediaSessionRequest r{};
  r.session.media.media_type = WRVS_MEDIA_TYPE8;
  r.session.media.type8 = reinterpret_cast<WRVS_MEDIA_TYPE8INFO*>(0x1234);  // must not survive
  // Neither made-up address is ever dereferenced; they play the part of pointers from the sender's
  // process.
  r.member_cell = reinterpret_cast<void**>(0x5678);
  const Bytes record(reinterpret_cast<const char*>(&r), sizeof r);
  WRVS_MEDIA_TYPE8INFO info{};
  info.value = 5;
  const Bytes info_bytes(reinterpret_cast<const char*>(&info), sizeof info);
  // The owned record comes first, then one part for each of text0 to text3. An empty part means a
  // null pointer, while an empty string would still bring its two-byte zero.
  std::vector<Bytes> parts = {info_bytes, Text16(u"one"), Bytes(), Bytes(), Text16(u"four")};
  auto rebuilt = RebuildRecord(WRVH_START_SESSION, record, parts);
  ASSERT_TRUE(rebuilt);
  // What `out` and `t` point to belongs to `rebuilt`, so both are finished with before `rebuilt`
  // is assigned again below.
  const auto* out = static_cast<const MediaSessionRequest*>(rebuilt->record);
  EXPECT_EQ(out->member_cell, nullptr);
  const WRVS_MEDIA_TYPE8INFO* t = out->session.media.type8;
  ASSERT_NE(t, nullptr);
  EXPECT_NE(static_cast<const void*>(t), reinterpret_cast<const void*>(0x1234));
  EXPECT_EQ(t->value, 5);
  EXPECT_EQ(std::u16string(t->text0), u"one");
  EXPECT_EQ(t->text1, nullptr);
  EXPECT_EQ(std::u16string(t->text3), u"four");

  // No parts: no owned record, whatever the bytes said.
  rebuilt = RebuildRecord(WRVH_START_SESSION, record, {});
  ASSERT_TRUE(rebuilt);
  // The media type in the record still says type 8, so a reader must expect a null pointer beside
  // it.
  EXPECT_EQ(static_cast<const MediaSessionRequest*>(rebuilt->record)->session.media.type8, nullptr);

  // The four-byte text holds two whole units, 'a' and 'b', and no zero unit after them; the
  // three-byte one does not divide into units at all.
  struct Case {
    const char* what;
    std::vector<Bytes> parts;
  } bad[] = {
      {"too few parts", {info_bytes, Text16(u"one")}},
      {"owned record short", {info_bytes.substr(1), Bytes(), Bytes(), Bytes(), Bytes()}},
      {"text without its zero", {info_bytes, Bytes("a\0b\0", 4), Bytes(), Bytes(), Bytes()}},
      {"text of odd length", {info_bytes, Bytes("a\0\0", 3), Bytes(), Bytes(), Bytes()}},
  };
  for (const Case& c : bad) EXPECT_FALSE(RebuildRecord(WRVH_START_SESSION, record, c.parts)) << c.what;
  EXPECT_FALSE(RebuildRecord(WRVH_START_SESSION, record.substr(1), parts));
  // The accept record has its right size here; the refusal comes from the part, which that entry
  // does not take.
  EXPECT_FALSE(RebuildRecord(WRVH_ACCEPT_SESSION, Bytes(sizeof(WRVS_MEDIA_ACCEPT), '\0'), {Bytes("x")}));
}

TEST(HubWire, MemberListsAreRebuiltAndNoContentWordSurvives) {
  __WRVS_MEDIA_CFMEMBERACTION r{};
  r.content_type = WRVS_CF_MEMBER_ACTION;
  r.content = reinterpret_cast<const void*>(0x99);
  // Only the last member carries a value, so finding 8 at index 2 shows that the whole array
  // arrived in order. The count of 3 is worked out from the part's length, as the record has no
  // count of its own.
  WRVS_MEDIA_CFMEMBER m[3] = {};
  m[2].value = 8;
  const Bytes members(reinterpret_cast<const char*>(m), sizeof m);
  auto rebuilt = RebuildRecord(WRVH_SEND_MEMBER_INFO, Bytes(reinterpret_cast<const char*>(&r), sizeof r), {members});
  ASSERT_TRUE(rebuilt);
  const auto* out = static_cast<const __WRVS_MEDIA_CFMEMBERACTION*>(rebuilt->record);
  // This content type points to a WRVS_MEDIA_CFACTIONLIST, not to the WRVS_MEDIA_CFMEMBERLIST of
  // the other list types; the cast must follow the type.
  const auto* list = static_cast<const WRVS_MEDIA_CFACTIONLIST*>(out->content);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 3);
  EXPECT_EQ(list->members[2].value, 8);
  // A member list that is not a whole number of entries, or too long, is refused.
  EXPECT_FALSE(RebuildRecord(WRVH_SEND_MEMBER_INFO, Bytes(reinterpret_cast<const char*>(&r), sizeof r),
                             {members.substr(1)}));
  EXPECT_FALSE(RebuildRecord(WRVH_SEND_MEMBER_INFO, Bytes(reinterpret_cast<const char*>(&r), sizeof r),
                             {Bytes((kMaxMembers + 1) * sizeof(WRVS_MEDIA_CFMEMBER), '\0')}));
  // The word at 608 never crosses as it was sent, for any content type: the receiver reads it
  // as a pointer. A type-3 record arrives without content; it carries no parts.
  for (const int32_t type : std::initializer_list<int32_t>{WRVS_CF_MEMBER_LIST, WRVS_CF_MEMBER_ACTION,
                                                           WRVS_CF_SESSION_ACTION, WRVS_CF_NEW_MEMBER, 9}) {
    r.content_type = type;
    // Writing `action` fills the same word that is read back as `content` below.
    r.action = 0x4141414141414141;
    rebuilt = RebuildRecord(WRVH_SEND_MEMBER_INFO, Bytes(reinterpret_cast<const char*>(&r), sizeof r), {});
    ASSERT_TRUE(rebuilt) << type;
    EXPECT_EQ(static_cast<const __WRVS_MEDIA_CFMEMBERACTION*>(rebuilt->record)->content, nullptr) << type;
  }
  r.content_type = WRVS_CF_SESSION_ACTION;
  // The same part was accepted above for a member action, so here the content type alone decides.
  EXPECT_FALSE(
      RebuildRecord(WRVH_SEND_MEMBER_INFO, Bytes(reinterpret_cast<const char*>(&r), sizeof r), {members}));
}

TEST(HubWire, IdsAreReadAndWrittenWithinTheirField) {
  Bytes record(sizeof(WRVS_MEDIA_ACCEPT), 'z');  // no zero anywhere: the field bounds the id
  // Even without a zero the id stops one unit short of the field, where the terminator belongs.
  EXPECT_EQ(IdAt(record, 200).size(), kIdUnits - 1);
  PutIdAt(&record, 200, u"bob");
  EXPECT_EQ(IdAt(record, 200), u"bob");
  // The id field covers bytes 200 to 399. Its neighbours on both sides keep their 'z', so the
  // write stayed inside.
  EXPECT_EQ(record[199], 'z');
  EXPECT_EQ(record[400], 'z');
}

}  // namespace
}  // namespace wirevane
