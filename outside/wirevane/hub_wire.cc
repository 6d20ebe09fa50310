/*
 * Converts frames to bytes and back, and turns a received record into one whose pointers lead into
 * this process's memory. EncodeFrame writes fields through Writer, and ParseFrame takes them back
 * in the same order through the bounds-checked Reader, so the two switches must change together.
 * RebuildRecord then copies a record and its parts into blocks owned by one Rebuilt and points the
 * record's fields at them. Parsing and rebuilding both take the expected record size from
 * RecordSizeFor. A refusal yields false or null, and the caller gets no half-filled result.
 */
#include "outside/wirevane/hub_wire.h"

#include <cstring>

#include "wirevane/wirevane_harness.h"

namespace wirevane {
namespace {

class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U32(uint32_t v) {
    // Shifting byte by byte fixes the order whatever the host's own is: 0x01020304 goes out as 04
    // 03 02 01.
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void U64(uint64_t v) {
    // Low half first, so the eight bytes together are little-endian too; Reader::U64 relies on
    // this order.
    U32(static_cast<uint32_t>(v));
    U32(static_cast<uint32_t>(v >> 32));
  }
  void Str(const Bytes& b) {
    U32(static_cast<uint32_t>(b.size()));
    out_ += b;
  }
  void Id(const std::u16string& id) {
    // The length counts bytes, not units: "ab" is written as 4, then 61 00 62 00.
    U32(static_cast<uint32_t>(id.size() * 2));
    for (char16_t c : id) {
      out_.push_back(static_cast<char>(c & 0xff));
      out_.push_back(static_cast<char>(c >> 8));
    }
  }
  Bytes& out() { return out_; }

 private:
  Bytes out_;
};

// A cursor over a borrowed buffer, which must outlive it. at_ never passes n_, so n_ - at_ cannot
// wrap, and comparing a length with that remainder avoids the overflow that at_ + len could have.
// A failed compound read may already have consumed some fields, so parsing has to stop at the
// first false.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool U8(uint8_t* v) {
    if (n_ - at_ < 1) return false;
    *v = p_[at_++];
    return true;
  }
  bool U32(uint32_t* v) {
    if (n_ - at_ < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v |= static_cast<uint32_t>(p_[at_ + i]) << (8 * i);
    at_ += 4;
    return true;
  }
  bool I32(int32_t* v) {
    uint32_t u;
    if (!U32(&u)) return false;
    *v = static_cast<int32_t>(u);
    return true;
  }
  bool U64(uint64_t* v) {
    uint32_t lo, hi;
    if (!U32(&lo) || !U32(&hi)) return false;
    *v = (static_cast<uint64_t>(hi) << 32) | lo;
    return true;
  }
  bool Str(Bytes* b, uint32_t limit) {
    uint32_t len;
    // The limit is tested before anything is allocated, so a large claimed length costs nothing.
    if (!U32(&len) || len > limit || n_ - at_ < len) return false;
    b->assign(reinterpret_cast<const char*>(p_ + at_), len);
    at_ += len;
    return true;
  }
  bool Id(std::u16string* id) {
    Bytes b;
    // At most 99 units, or 198 bytes, which leaves room for the closing zero in a 100-unit field.
    // An odd byte count cannot be whole units.
    if (!Str(&b, (kIdUnits - 1) * 2) || b.size() % 2 != 0) return false;
    id->clear();
    for (size_t i = 0; i < b.size(); i += 2) {
      // Going through uint8_t keeps a signed char from extending its sign: byte E9 followed by 00
      // must give 0x00E9, not 0xFFE9.
      const char16_t c = static_cast<char16_t>(static_cast<uint8_t>(b[i]) | (static_cast<uint8_t>(b[i + 1]) << 8));
      // IdAt stops at the first zero, so an id with one inside would later read back as a
      // different, shorter id.
      if (c == 0) return false;
      id->push_back(c);
    }
    return true;
  }
  bool Parts(std::vector<Bytes>* parts) {
    uint32_t count;
    // Checked before the vector is sized, because the count comes straight from the wire.
    if (!U32(&count) || count > kMaxParts) return false;
    parts->assign(count, Bytes());
    for (Bytes& p : *parts)
      if (!Str(&p, kMaxPartBytes)) return false;
    return true;
  }
  bool AtEnd() const { return at_ == n_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
};

void WriteParts(Writer* w, const std::vector<Bytes>& parts) {
  w->U32(static_cast<uint32_t>(parts.size()));
  for (const Bytes& p : parts) w->Str(p);
}

// A block holding a copy of `bytes`, owned by `out`.
uint8_t* Hold(Rebuilt* out, const void* bytes, size_t size) {
  // Growing the vector moves the unique_ptrs but not the arrays they own, so block addresses
  // handed out earlier stay valid while more blocks are added.
  out->blocks.push_back(std::make_unique<uint8_t[]>(size ? size : 1));
  uint8_t* block = out->blocks.back().get();
  if (size) std::memcpy(block, bytes, size);
  return block;
}

// A part that must be a record of exactly `size` bytes, or empty for none.
bool HoldRecordPart(Rebuilt* out, const Bytes& part, size_t size, uint8_t** at) {
  if (part.empty()) {
    *at = nullptr;
    return true;
  }
  if (part.size() != size) return false;
  *at = Hold(out, part.data(), size);
  return true;
}

// A part that must be a UTF-16 text ending in its zero, or empty for none.
bool HoldTextPart(Rebuilt* out, const Bytes& part, char16_t** at) {
  *at = nullptr;
  if (part.empty()) return true;
  if (part.size() % 2 != 0 || part.size() > kMaxPartBytes) return false;
  // The part is non-empty and of even size here, so it has at least two bytes and the indexes
  // cannot wrap. "hi" must arrive as the six bytes 68 00 69 00 00 00. A zero unit further forward
  // is accepted and simply ends the text sooner for its reader.
  if (part[part.size() - 1] != 0 || part[part.size() - 2] != 0) return false;
  *at = reinterpret_cast<char16_t*>(Hold(out, part.data(), part.size()));
  return true;
}

// Holds the owned texts of a type-8 or type-4 record: `n` text parts from `parts[1]` on.
bool HoldTexts(Rebuilt* out, const std::vector<Bytes>& parts, size_t n, char16_t** texts) {
  for (size_t i = 0; i < n; ++i)
    if (!HoldTextPart(out, parts[1 + i], &texts[i])) return false;
  return true;
}

// A type-8 or type-4 record: the record in `parts[0]`, then its N texts. `setTexts` points the
// held record's text fields at the held texts; `*info` is the held record, or stays null when
// the message carries none.
template <size_t N, typename Info, typename SetTexts>
bool HoldTextRecord(Rebuilt* out, const std::vector<Bytes>& parts, Info** info, SetTexts setTexts) {
  *info = nullptr;
  if (parts.empty()) return true;
  uint8_t* a = nullptr;
  char16_t* t[N] = {};
  // A type-8 record needs exactly 5 parts and a type-4 record 7. HoldRecordPart accepts an empty
  // part as "none", hence the extra test of a: texts without a record to hang them on are refused.
  // An empty text part is fine and leaves its pointer null.
  if (parts.size() != N + 1 || !HoldRecordPart(out, parts[0], sizeof(Info), &a) || !a || !HoldTexts(out, parts, N, t))
    return false;
  *info = reinterpret_cast<Info*>(a);
  setTexts(*info, t);
  return true;
}

// The records are packed, so their pointer fields are written by member, never through an
// address taken of them.
bool RebuildMedia(Rebuilt* out, WRVS_MEDIA_INFO* m, const std::vector<Bytes>& parts) {
  // Cleared before the media type is looked at, because these fields still hold the sender's
  // addresses. Whichever case runs, a field it does not set stays null.
  m->type8 = nullptr;
  m->type4 = nullptr;
  m->forward_info = nullptr;
  m->forward_extra = nullptr;
  m->type16_info = nullptr;
  m->data_info = nullptr;
  uint8_t* a = nullptr;
  uint8_t* b = nullptr;
  switch (m->media_type) {
    case WRVS_MEDIA_TYPE8: {
      WRVS_MEDIA_TYPE8INFO* info = nullptr;
      if (!HoldTextRecord<4>(out, parts, &info, [](WRVS_MEDIA_TYPE8INFO* i, char16_t* const* t) {
            i->text0 = t[0];
            i->text1 = t[1];
            i->text2 = t[2];
            i->text3 = t[3];
          }))
        return false;
      m->type8 = info;
      return true;
    }
    case WRVS_MEDIA_TYPE4: {
      WRVS_MEDIA_TYPE4INFO* info = nullptr;
      if (!HoldTextRecord<6>(out, parts, &info, [](WRVS_MEDIA_TYPE4INFO* i, char16_t* const* t) {
            i->text0 = t[0];
            i->text1 = t[1];
            i->text2 = t[2];
            i->text3 = t[3];
            i->text4 = t[4];
            i->text5 = t[5];
          }))
        return false;
      m->type4 = info;
      return true;
    }
    case WRVS_MEDIA_AUDIO:
    case WRVS_MEDIA_VIDEO:
      // Both parts must be present even when they carry nothing: an empty part gives a null
      // pointer, while a missing one refuses the record.
      if (parts.size() != 2 || !HoldRecordPart(out, parts[0], WRVS_FORWARD_INFO_BYTES, &a) ||
          !HoldRecordPart(out, parts[1], WRVS_FORWARD_EXTRA_BYTES, &b))
        return false;
      m->forward_info = a;
      m->forward_extra = b;
      return true;
    case WRVS_MEDIA_TYPE16:
      if (parts.size() != 1 || !HoldRecordPart(out, parts[0], WRVS_TYPE16_INFO_BYTES, &a)) return false;
      m->type16_info = a;
      return true;
    case WRVS_MEDIA_DATA:
      if (parts.size() != 1 || !HoldRecordPart(out, parts[0], WRVS_DATA_INFO_BYTES, &a)) return false;
      m->data_info = a;
      return true;
    default:
      // Other media types have no pointer to attach a part to, so parts sent with one are refused.
      return parts.empty();
  }
}

bool RebuildMemberInfo(Rebuilt* out, __WRVS_MEDIA_CFMEMBERACTION* r, const std::vector<Bytes>& parts) {
  const int32_t type = r->content_type;
  // The word at 608 is a pointer to whoever reads the record, whatever the content type says: a
  // type-3 record's value (an action, or what its sender claims is an id list) is cleared too,
  // so such a record arrives without content.
  r->content = nullptr;
  if (parts.empty()) return true;
  if (type != WRVS_CF_MEMBER_LIST && type != WRVS_CF_NEW_MEMBER && type != WRVS_CF_MEMBER_ACTION) return false;
  const Bytes& p = parts[0];
  // The part must be a whole number of member records, from 1 to kMaxMembers. That bound also lets
  // the count fit an int32_t.
  if (parts.size() != 1 || p.empty() || p.size() % sizeof(WRVS_MEDIA_CFMEMBER) != 0 ||
      p.size() / sizeof(WRVS_MEDIA_CFMEMBER) > kMaxMembers)
    return false;
  const auto count = static_cast<int32_t>(p.size() / sizeof(WRVS_MEDIA_CFMEMBER));
  auto* members = reinterpret_cast<WRVS_MEDIA_CFMEMBER*>(Hold(out, p.data(), p.size()));
  if (type == WRVS_CF_MEMBER_ACTION) {
    // The action list has its pointer first and its count second, the reverse of the member list
    // below. The list is a local, so it is copied into a held block too; its members pointer
    // already leads to another block of the same holder.
    const WRVS_MEDIA_CFACTIONLIST list{members, count};
    r->content = Hold(out, &list, sizeof list);
  } else {
    const WRVS_MEDIA_CFMEMBERLIST list{count, members};
    r->content = Hold(out, &list, sizeof list);
  }
  return true;
}

}  // namespace

// Limits are not applied here; ParseFrame applies them at the receiving end. A welcome, for
// example, has a body of 5 bytes (type and status) and is 9 bytes with its length.
Bytes EncodeFrame(const Frame& f) {
  Writer w;
  w.U8(static_cast<uint8_t>(f.type));
  switch (f.type) {
    case FrameType::kHello:
      w.Id(f.id);
      break;
    case FrameType::kWelcome:
      w.I32(f.status);
      break;
    case FrameType::kSend:
      w.U64(f.request);
      w.I32(f.entry);
      w.Id(f.id);
      w.Str(f.record);
      WriteParts(&w, f.parts);
      break;
    case FrameType::kRelay:
      w.U64(f.request);
      w.Str(f.record);
      break;
    case FrameType::kAnswer:
      w.U64(f.answer_id);
      w.I32(f.result);
      w.I32(f.has_detail);
      w.I32(f.reason);
      break;
    case FrameType::kDeliver:
      w.U64(f.answer_id);
      w.I32(f.entry);
      w.Id(f.id);
      w.Str(f.record);
      WriteParts(&w, f.parts);
      break;
    case FrameType::kResult:
      w.U64(f.request);
      w.I32(f.result);
      w.Str(f.data);
      break;
  }
  Writer framed;
  framed.U32(static_cast<uint32_t>(w.out().size()));
  framed.out() += w.out();
  // out() returns a reference, so without the move the whole frame would be copied.
  return std::move(framed.out());
}

bool ParseFrame(const uint8_t* body, size_t size, Frame* out) {
  if (!body || !out || size > kMaxFrameBody) return false;
  Reader r(body, size);
  Frame f;
  uint8_t type;
  if (!r.U8(&type)) return false;
  // The enum has a fixed underlying type, so a cast of any byte is well defined. An unknown type
  // matches no case below and leaves ok false.
  f.type = static_cast<FrameType>(type);
  bool ok = false;
  switch (f.type) {
    case FrameType::kHello:
      ok = r.Id(&f.id) && !f.id.empty();
      break;
    case FrameType::kWelcome:
      ok = r.I32(&f.status);
      break;
    case FrameType::kSend:
    case FrameType::kDeliver:
      // The entry is read before the record because it decides the record's exact size. The offset
      // test refuses entries that are not sent to a peer, among them WRVH_OPEN_RELAY, which does
      // have a record size but travels only in kRelay.
      ok = (f.type == FrameType::kSend ? r.U64(&f.request) : r.U64(&f.answer_id)) && r.I32(&f.entry) &&
           r.Id(&f.id) && RecipientOffsetFor(f.entry) >= 0 && r.Str(&f.record, kMaxPartBytes) &&
           f.record.size() == RecordSizeFor(f.entry) && r.Parts(&f.parts);
      break;
    case FrameType::kRelay:
      ok = r.U64(&f.request) && r.Str(&f.record, kMaxPartBytes) && f.record.size() == RecordSizeFor(WRVH_OPEN_RELAY);
      break;
    case FrameType::kAnswer:
      ok = r.U64(&f.answer_id) && r.I32(&f.result) && r.I32(&f.has_detail) && r.I32(&f.reason);
      break;
    case FrameType::kResult:
      ok = r.U64(&f.request) && r.I32(&f.result) && r.Str(&f.data, kMaxPartBytes);
      break;
  }
  // Leftover bytes mean that the two ends disagree about the layout. Until this test passes,
  // `*out` is untouched.
  if (!ok || !r.AtEnd()) return false;
  *out = std::move(f);
  return true;
}

// These are the sizes of this build's structs, so both ends must be built with the same record
// layouts. A new entry needs a case here, and one in RecipientOffsetFor if it goes to a peer.
size_t RecordSizeFor(int32_t entry) {
  switch (entry) {
    case WRVH_START_SESSION:
      return sizeof(MediaSessionRequest);
    case WRVH_ACCEPT_SESSION:
      return sizeof(WRVS_MEDIA_ACCEPT);
    case WRVH_TERMINATE_SESSION:
      return sizeof(WRVS_MEDIA_TERMINATE);
    case WRVH_SEND_TMINFO:
    case WRVH_ACTIVE_CHANNEL:
      return sizeof(MediaTMInfoRequest);
    case WRVH_OPEN_RELAY:
      return sizeof(WRVS_MEDIA_RELAYREQUEST);
    case WRVH_SEND_MEMBER_INFO:
      return sizeof(__WRVS_MEDIA_CFMEMBERACTION);
    default:
      return 0;
  }
}

int RecipientOffsetFor(int32_t entry) {
  switch (entry) {
    case WRVH_START_SESSION:
    case WRVH_ACCEPT_SESSION:
    case WRVH_TERMINATE_SESSION:
    case WRVH_SEND_MEMBER_INFO:
      return 200;
    case WRVH_SEND_TMINFO:
    case WRVH_ACTIVE_CHANNEL:
      return 0;
    default:
      return -1;
  }
}

std::u16string IdAt(const Bytes& record, size_t offset) {
  std::u16string id;
  // Stops after 99 units or where the record ends, so a short record gives a shorter or empty id.
  // With offset 200 and 203 bytes, one unit is read: 201 is inside, 203 is not.
  for (size_t i = 0; i + 1 < kIdUnits && offset + 2 * i + 1 < record.size(); ++i) {
    char16_t c;
    // Copied rather than read through a cast pointer, since the offset need not be aligned for
    // char16_t.
    std::memcpy(&c, record.data() + offset + 2 * i, 2);
    if (c == 0) break;
    id.push_back(c);
  }
  return id;
}

void PutIdAt(Bytes* record, size_t offset, const std::u16string& id) {
  // A record too short for the whole field is left unchanged, without a report; offset 200 needs
  // at least 400 bytes.
  if (record->size() < offset + kIdUnits * 2) return;
  // Starting from zeros wipes the rest of an earlier, longer id. Ids over 99 units are cut, and
  // the last unit stays zero.
  char16_t field[kIdUnits] = {};
  for (size_t i = 0; i + 1 < kIdUnits && i < id.size(); ++i) field[i] = id[i];
  std::memcpy(record->data() + offset, field, sizeof field);
}

std::unique_ptr<Rebuilt> RebuildRecord(int32_t entry, const Bytes& record, const std::vector<Bytes>& parts) {
  const size_t size = RecordSizeFor(entry);
  // Checked again although ParseFrame does so too, because the casts below rely on the record
  // having its full size whoever the caller is.
  if (size == 0 || record.size() != size || parts.size() > kMaxParts) return nullptr;
  auto out = std::make_unique<Rebuilt>();
  uint8_t* r = Hold(out.get(), record.data(), record.size());
  out->record = r;
  switch (entry) {
    case WRVH_START_SESSION: {
      auto* request = reinterpret_cast<MediaSessionRequest*>(r);
      // A pointer field for which no part exists, so it is cleared instead of keeping the sender's
      // address.
      request->member_cell = nullptr;
      if (!RebuildMedia(out.get(), &request->session.media, parts)) return nullptr;
      return out;
    }
    case WRVH_SEND_MEMBER_INFO:
      if (!RebuildMemberInfo(out.get(), reinterpret_cast<__WRVS_MEDIA_CFMEMBERACTION*>(r), parts)) return nullptr;
      return out;
    default:
      if (!parts.empty()) return nullptr;
      return out;
  }
}

}  // namespace wirevane
