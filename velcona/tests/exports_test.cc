// Velcona loaded with dlopen and bound by name, as the client does: the module contract, the
// creators (the same object twice, no new reference), deep copies of every media type, the
// routing results a client sees, and the session interface's slot order read from its table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/module.h"
#include "velcona/tests/session_support.h"

namespace {

using vtest::As;
using vtest::CallsOf;
using vtest::MakeInfo;

using InitFn = void (*)();
using IsCanFreeFn = int32_t (*)();
using ProcFn = int32_t (*)(const VCNS_MEDIA_OPERATE*);
using ContactFn = int32_t (*)(const char16_t*);
using CloseAllFn = int32_t (*)();
using ProxyFn = int32_t (*)(const VCNS_PROXYINFO*, const uint8_t*);
using CreateVelconaFn = int32_t (*)(IVelcona**, const __WRVS_MEDIA_SESSIONINFO*);
using CreateConnectFn = int32_t (*)(IP2PConnect**, const __WRVS_MEDIA_SESSIONINFO*, const char16_t*);

// Opens the library once in the constructor and looks each export up by name. A failed load leaves
// every pointer null and loaded() false; a missing export leaves just its own pointer null, which
// all_bound() reports. The destructor closes the handle, so function pointers taken from here must
// not be called after it.
class Velcona {
 public:
  Velcona() {
    const std::string path = zplat::ProgramDir() + "/libVelcona.so";
    // RTLD_NOW resolves every function the library needs at load, so an unresolved one fails here
    // and not in the middle of a test. RTLD_LOCAL keeps its symbols out of later lookups by other
    // libraries.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return;
    init = Bind<InitFn>("MODA_Init");
    release = Bind<InitFn>("MODA_Release");
    is_can_free = Bind<IsCanFreeFn>("MODA_IsCanFree");
    set_proxy = Bind<ProxyFn>("VCNA_SetProxyInfo");
    proc = Bind<ProcFn>("VCNA_ProcMediaOperate");
    close_all = Bind<CloseAllFn>("VCNA_CloseAllService");
    contact_offline = Bind<ContactFn>("VCNA_ContactOffline");
    create_velcona = Bind<CreateVelconaFn>(VCNA_CREATEVELCONA_NAME);
    create_connect = Bind<CreateConnectFn>(VCNA_CREATECONNECT_NAME);
  }
  ~Velcona() {
    if (handle_) dlclose(handle_);
  }
  bool loaded() const { return handle_ != nullptr; }
  bool all_bound() const {
    return init && release && is_can_free && set_proxy && proc && close_all && contact_offline &&
           create_velcona && create_connect;
  }

  InitFn init = nullptr;
  InitFn release = nullptr;
  IsCanFreeFn is_can_free = nullptr;
  ProxyFn set_proxy = nullptr;
  ProcFn proc = nullptr;
  CloseAllFn close_all = nullptr;
  ContactFn contact_offline = nullptr;
  CreateVelconaFn create_velcona = nullptr;
  CreateConnectFn create_connect = nullptr;

 private:
  template <typename F>
  F Bind(const char* name) {
    // Nothing checks the cast: dlsym knows names, not signatures, so F has to match the export's
    // real parameters by hand.
    return reinterpret_cast<F>(dlsym(handle_, name));
  }
  void* handle_ = nullptr;
};

class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(v_.loaded()) << dlerror();
    ASSERT_TRUE(v_.all_bound());
    WRVH_Reset();
    WRVH_SetHandler(nullptr, nullptr);
    v_.init();
  }
  void TearDown() override {
    v_.release();
    WRVH_Reset();
  }
  // Static, so one load serves all the tests, while SetUp and TearDown put init and release around
  // each of them. Whatever release leaves inside the library is still there for the next test.
  static Velcona v_;
  // A new one for each test, as gtest builds a new fixture object every time. Its address goes to
  // Init with the callback, so it has to outlive the session's use of it.
  vtest::Client client_;
};
Velcona ExportsTest::v_;

P2PServerInfo Server() {
  P2PServerInfo s{};
  std::strcpy(s.ip, "10.1.1.1");
  s.port = 3478;
  return s;
}

TEST_F(ExportsTest, ModuleContract) {
  EXPECT_EQ(v_.is_can_free(), 0);
  EXPECT_EQ(v_.close_all(), 0);
  EXPECT_EQ(v_.contact_offline(u"someone"), 0);
  EXPECT_EQ(v_.contact_offline(u""), 1);
  EXPECT_EQ(v_.contact_offline(nullptr), 1);
  EXPECT_EQ(v_.set_proxy(nullptr, nullptr), 0);
  // Released twice, or used without MODA_Init: the exports make what they need.
  v_.release();
  v_.release();
  __WRVS_MEDIA_SESSIONINFO info = MakeInfo(u"sid-noinit");
  IP2PConnect* s = nullptr;
  ASSERT_EQ(v_.create_connect(&s, &info, u"peer"), 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Release(), 0);
}

TEST_F(ExportsTest, CreateTwiceHandsOutTheSameObjectWithoutAReference) {
  __WRVS_MEDIA_SESSIONINFO info = MakeInfo(u"sid-twice");
  IP2PConnect* a = nullptr;
  IP2PConnect* b = nullptr;
  ASSERT_EQ(v_.create_connect(&a, &info, u"first-peer"), 0);
  ASSERT_EQ(v_.create_connect(&b, &info, u"second-peer"), 0);
  EXPECT_EQ(a, b);
  IVelcona* c = nullptr;
  ASSERT_EQ(v_.create_velcona(&c, &info), 0);
  // Both creators look in one registry: this call finds the session that create_connect made. The
  // cast to the base is needed to compare the same part of the object.
  EXPECT_EQ(static_cast<IP2PConnect*>(c), a);
  // One reference for the client, however often it was found.
  EXPECT_EQ(a->AddRef(), 2);
  EXPECT_EQ(a->Release(), 1);
  // The second peer id was ignored.
  const P2PServerInfo server = Server();
  a->Init(&server, &vtest::Client::Callback, &client_);
  ASSERT_EQ(a->Accept(), 0);
  const auto accept = As<WRVS_MEDIA_ACCEPT>(CallsOf(WRVH_ACCEPT_SESSION).at(0));
  EXPECT_EQ(std::u16string(accept.peer_id), u"first-peer");
  a->Close();
  EXPECT_EQ(a->Release(), 0);
  // Gone from the registry: a new create makes a new object.
  IP2PConnect* d = nullptr;
  ASSERT_EQ(v_.create_connect(&d, &info, u"third-peer"), 0);
  ASSERT_NE(d, nullptr);
  // Checked by count and not by address, since the new object may get the memory the old one just
  // gave back. A fresh session starts at 1, so the calls give 2, 1, 0.
  EXPECT_EQ(d->AddRef(), 2);
  EXPECT_EQ(d->Release(), 1);
  EXPECT_EQ(d->Release(), 0);
}

TEST_F(ExportsTest, CreatorArguments) {
  __WRVS_MEDIA_SESSIONINFO info = MakeInfo(u"sid-args");
  // A marker address that is not dereferenced: it is still in place after the refused calls, which
  // shows that a failed create leaves the caller's pointer alone.
  IP2PConnect* out = reinterpret_cast<IP2PConnect*>(0x1);
  EXPECT_EQ(v_.create_connect(&out, &info, u""), 1);
  EXPECT_EQ(v_.create_connect(&out, &info, nullptr), 1);
  EXPECT_EQ(v_.create_connect(&out, nullptr, u"p"), 1);
  EXPECT_EQ(v_.create_connect(nullptr, &info, u"p"), 1);
  EXPECT_EQ(out, reinterpret_cast<IP2PConnect*>(0x1));
  IVelcona* conf = nullptr;
  EXPECT_EQ(v_.create_velcona(nullptr, &info), 1);
  EXPECT_EQ(v_.create_velcona(&conf, nullptr), 1);
  ASSERT_EQ(v_.create_velcona(&conf, &info), 0);
  ASSERT_NE(conf, nullptr);
  // The same call with the same argument gives 10 on a session from create_connect (see the slot
  // test), so 0 here tells the two kinds apart.
  EXPECT_EQ(conf->SendConferenceAction(1), 0);  // a conference session
  EXPECT_EQ(conf->Release(), 0);
}

// The caller's record and everything it owns, built from malloc'd blocks so that the test can
// free them right after the create (AddressSanitizer then catches any use of them).
struct OwnedInfo {
  explicit OwnedInfo(int32_t media_type) : info(MakeInfo(u"sid-copy", media_type, u"second")) {
    info.media.version[0] = u'9';
    // Every pointer set, owned by the type or not: the copy takes only what the type owns.
    auto* t8 = static_cast<WRVS_MEDIA_TYPE8INFO*>(Block(sizeof(WRVS_MEDIA_TYPE8INFO), 0x18));
    t8->text0 = Text(u"t8-zero");
    t8->text1 = Text(u"t8-one");
    t8->value = 0x0bad;
    t8->text2 = nullptr;  // a missing string stays missing
    t8->text3 = Text(u"t8-three");
    auto* t4 = static_cast<WRVS_MEDIA_TYPE4INFO*>(Block(sizeof(WRVS_MEDIA_TYPE4INFO), 0x14));
    char16_t** f4[] = {&t4->text0, &t4->text1, &t4->text2, &t4->text3, &t4->text4, &t4->text5};
    for (int i = 0; i < 6; ++i) *f4[i] = Text(u"t4-" + std::u16string(1, char16_t(u'a' + i)));
    info.media.type8 = t8;
    info.media.type4 = t4;
    info.media.forward_info = static_cast<uint8_t*>(Block(WRVS_FORWARD_INFO_BYTES, 0x21));
    info.media.forward_extra = static_cast<uint8_t*>(Block(WRVS_FORWARD_EXTRA_BYTES, 0x22));
    info.media.type16_info = static_cast<uint8_t*>(Block(WRVS_TYPE16_INFO_BYTES, 0x16));
    info.media.data_info = static_cast<uint8_t*>(Block(WRVS_DATA_INFO_BYTES, 0x32));
  }
  ~OwnedInfo() { FreeAll(); }
  void* Block(size_t n, int fill) {
    void* p = std::malloc(n);
    std::memset(p, fill, n);
    blocks.push_back(p);
    sizes.push_back(n);
    return p;
  }
  char16_t* Text(const std::u16string& s) {
    // The length counts the terminating zero at two bytes a character: t8-one has 6 characters, so
    // 14 bytes. memcpy returns its destination, the new block.
    return static_cast<char16_t*>(std::memcpy(Block((s.size() + 1) * 2, 0), s.c_str(), (s.size() + 1) * 2));
  }
  // Every block's bytes, in order (the record itself first).
  std::string Snapshot() const {
    // The record's raw bytes hold the pointers too, so a pointer changed by the create shows up as
    // well as changed contents.
    std::string out(reinterpret_cast<const char*>(&info), sizeof info);
    for (size_t i = 0; i < blocks.size(); ++i) out.append(static_cast<const char*>(blocks[i]), sizes[i]);
    return out;
  }
  void FreeAll() {
    for (void* p : blocks) std::free(p);
    blocks.clear();
    sizes.clear();
  }
  __WRVS_MEDIA_SESSIONINFO info;
  std::vector<void*> blocks;
  std::vector<size_t> sizes;
};

std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }
std::string TextBytes(const std::u16string& s) { return Bytes(s.c_str(), (s.size() + 1) * 2); }

TEST_F(ExportsTest, DeepCopiesOfEveryMediaType) {
  struct Case {
    int32_t type;
    std::vector<std::string> parts;  // what the start request carries, in the stand-in's order
  };
  std::vector<Case> cases;
  {
    // The cases keep copies of the bytes, so this record can go at the end of the block. Each
    // tested record is built afresh with the same fills and texts, so its parts must equal these.
    OwnedInfo model(0);
    const auto* m = &model.info.media;
    const std::string fwd =
        Bytes(m->forward_info, WRVS_FORWARD_INFO_BYTES) + Bytes(m->forward_extra, WRVS_FORWARD_EXTRA_BYTES);
    cases.push_back({WRVS_MEDIA_AUDIO, {Bytes(m->forward_info, 212), Bytes(m->forward_extra, 232)}});
    cases.push_back({WRVS_MEDIA_VIDEO, {Bytes(m->forward_info, 212), Bytes(m->forward_extra, 232)}});
    // Part 0 is the structure itself, whose pointer fields cannot be expected to match byte for
    // byte. The empty string only holds its place, and the loop checks the plain fields instead.
    std::vector<std::string> t4{""};
    for (int i = 0; i < 6; ++i) t4.push_back(TextBytes(u"t4-" + std::u16string(1, char16_t(u'a' + i))));
    cases.push_back({WRVS_MEDIA_TYPE4, t4});
    // Part 0 is again a placeholder, but the empty part 3 is a real expectation: text2 was null,
    // so it goes out with length 0 and text3 keeps its position.
    cases.push_back(
        {WRVS_MEDIA_TYPE8, {"", TextBytes(u"t8-zero"), TextBytes(u"t8-one"), "", TextBytes(u"t8-three")}});
    cases.push_back({WRVS_MEDIA_TYPE16, {Bytes(m->type16_info, 272)}});
    cases.push_back({WRVS_MEDIA_DATA, {Bytes(m->data_info, 272)}});
    cases.push_back({77, {}});
    (void)fwd;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    WRVH_Reset();
    auto owned = std::make_unique<OwnedInfo>(c.type);
    const std::string before = owned->Snapshot();
    IP2PConnect* s = nullptr;
    ASSERT_EQ(v_.create_connect(&s, &owned->info, u"peer"), 0);
    EXPECT_EQ(owned->Snapshot(), before);  // the caller's record untouched
    const std::string record_before = Bytes(&owned->info, WRVS_SESSION_HEAD_BYTES);
    owned.reset();  // the client frees its record at once
    const P2PServerInfo server = Server();
    s->Init(&server, &vtest::Client::Callback, &client_);
    ASSERT_EQ(s->Start(u"callee"), 0);
    const int32_t index = vtest::LastCallIndex(WRVH_START_SESSION);
    WRVH_CALL call{};
    ASSERT_EQ(WRVH_GetCall(index, &call), 0);
    ASSERT_EQ(call.part_count, static_cast<int32_t>(c.parts.size()));
    for (size_t i = 0; i < c.parts.size(); ++i) {
      SCOPED_TRACE(i);
      const uint8_t* p = nullptr;
      uint32_t n = 0;
      ASSERT_EQ(WRVH_GetCallPart(index, static_cast<int32_t>(i), &p, &n), 0);
      if (i == 0 && c.type == WRVS_MEDIA_TYPE4) {
        ASSERT_EQ(n, sizeof(WRVS_MEDIA_TYPE4INFO));
        const auto r = As<WRVS_MEDIA_TYPE4INFO>(Bytes(p, n));
        for (uint8_t b : r.data) EXPECT_EQ(b, 0x14);
        for (uint8_t b : r.tail) EXPECT_EQ(b, 0x14);
        continue;
      }
      if (i == 0 && c.type == WRVS_MEDIA_TYPE8) {
        ASSERT_EQ(n, sizeof(WRVS_MEDIA_TYPE8INFO));
        EXPECT_EQ(As<WRVS_MEDIA_TYPE8INFO>(Bytes(p, n)).value, 0x0bad);
        continue;
      }
      EXPECT_EQ(Bytes(p, n), c.parts[i]);
    }
    // The record's pure data went along, the second id now the callee.
    const auto sent = As<MediaSessionRequest>(Bytes(call.record, call.bytes));
    // Compared in two ranges, bytes 0 to 199 and 200 to 455, because the second id outside them
    // was replaced by Start: the record came in with second and has to go out with callee.
    EXPECT_EQ(Bytes(&sent.session, 200), record_before.substr(0, 200));
    EXPECT_EQ(Bytes(sent.session.reserved, 256), record_before.substr(200, 256));
    EXPECT_EQ(std::u16string(sent.session.second_id), u"callee");
    EXPECT_EQ(sent.session.media.media_type, c.type);
    EXPECT_EQ(sent.session.media.version[0], u'9');
    s->Close();
    EXPECT_EQ(s->Release(), 0);  // frees the copy (a leak shows at exit)
  }
}

TEST_F(ExportsTest, MediaOperationResultsAClientSees) {
  __WRVS_MEDIA_SESSIONINFO info = MakeInfo(u"sid-ops");
  IP2PConnect* s = nullptr;
  ASSERT_EQ(v_.create_connect(&s, &info, u"peer"), 0);
  std::vector<uint8_t> record(2400);
  // The session id is expected as UTF-16 text at byte 400 and the sender at byte 200. The sizes
  // include the terminator: 8 characters make 16 bytes here, 5 make 10 below.
  std::memcpy(record.data() + 400, u"sid-ops", 16);
  std::memcpy(record.data() + 200, u"peer", 10);  // sent by the session's peer
  struct Case {
    int32_t type;
    const void* request;
    const void* data;
    int32_t expected;
  };
  // The expected value tells the outcomes apart: 0 taken by the session, 1 a missing argument, 100
  // nobody to take it. Type 126 gets along without data, while 132 and 133 need it.
  const Case cases[] = {
      {129, record.data(), record.data(), 100},  // a type nobody handles
      {100, record.data(), record.data(), 100},
      {126, record.data(), nullptr, 0},  // the peer accepted: the session takes it
      {132, record.data(), nullptr, 1},  // no data
      {133, record.data(), nullptr, 1},
      {124, nullptr, record.data(), 1},  // no request
      {123, nullptr, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    VCNS_MEDIA_OPERATE op{c.type, 0, c.request, c.data};
    EXPECT_EQ(v_.proc(&op), c.expected);
  }
  EXPECT_EQ(v_.proc(nullptr), 1);
  std::vector<uint8_t> other(2400);
  std::memcpy(other.data() + 400, u"sid-none", 18);
  // A complete request whose session id is not known gives 100, whereas the same type without a
  // request gave 1 above.
  VCNS_MEDIA_OPERATE unknown{124, 0, other.data(), nullptr};
  EXPECT_EQ(v_.proc(&unknown), 100);
  EXPECT_EQ(s->Release(), 0);
}

TEST_F(ExportsTest, ReleasedModuleForgetsSessionsThatStillWork) {
  __WRVS_MEDIA_SESSIONINFO info = MakeInfo(u"sid-kept");
  IP2PConnect* s = nullptr;
  ASSERT_EQ(v_.create_connect(&s, &info, u"peer"), 0);
  v_.release();
  IP2PConnect* again = nullptr;
  ASSERT_EQ(v_.create_connect(&again, &info, u"peer"), 0);
  // The first session is still held by its client, so its memory cannot have been reused and a
  // different address really means a new object.
  EXPECT_NE(again, s);  // no longer found
  const P2PServerInfo server = Server();
  s->Init(&server, &vtest::Client::Callback, &client_);
  EXPECT_EQ(s->Accept(), 0);
  EXPECT_EQ(s->Release(), 0);
  EXPECT_EQ(again->Release(), 0);
}

// The session's table read as a client built apart would read it: slot numbers, not names.
TEST_F(ExportsTest, SlotOrderOfTheSessionInterface) {
  __WRVS_MEDIA_SESSIONINFO info = MakeInfo(u"sid-slots");
  IP2PConnect* s = nullptr;
  ASSERT_EQ(v_.create_connect(&s, &info, u"peer"), 0);
  // Under the Itanium C++ ABI an object with virtual functions starts with the pointer to its
  // table, and a member function takes the object as its first argument, so plain function
  // pointers can call the slots. A virtual function inserted in the middle of the interface would
  // shift the later slots and break clients already built.
  void** table = *reinterpret_cast<void***>(s);
  using NoArg = int32_t (*)(void*);
  using IntArg = int32_t (*)(void*, int32_t);
  using PtrArg = int32_t (*)(void*, intptr_t);
  using SendArg = int32_t (*)(void*, const uint8_t*, int32_t, int32_t);
  EXPECT_EQ(reinterpret_cast<NoArg>(table[0])(s), 2);                   // AddRef
  EXPECT_EQ(reinterpret_cast<NoArg>(table[1])(s), 1);                   // Release
  EXPECT_EQ(reinterpret_cast<NoArg>(table[5])(s), 2);                   // Accept: closed
  EXPECT_EQ(reinterpret_cast<NoArg>(table[7])(s), 2);                   // RequestRelay: closed
  EXPECT_EQ(reinterpret_cast<IntArg>(table[8])(s, 9), 30);              // DisableChannel
  EXPECT_EQ(reinterpret_cast<SendArg>(table[9])(s, nullptr, 0, 0), 2);  // Send: closed
  EXPECT_EQ(reinterpret_cast<PtrArg>(table[11])(s, 1), 10);             // SendConferenceAction
  using StartArg = int32_t (*)(void*, const char16_t*);
  // The empty callee is refused with 1, although this session is closed as well and Accept
  // answered 2 for that.
  EXPECT_EQ(reinterpret_cast<StartArg>(table[3])(s, u""), 1);  // Start
  using TerminateArg = int32_t (*)(void*, int32_t, const char16_t*);
  EXPECT_EQ(reinterpret_cast<TerminateArg>(table[6])(s, 1, nullptr), 0);  // Terminate: closed
  EXPECT_EQ(s->Release(), 0);
}

}  // namespace
