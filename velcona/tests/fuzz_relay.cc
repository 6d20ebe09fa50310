// Fuzz target: frames from the members of a data relay conference, as their channels hand them
// over. The first byte picks the sender (two members on UDP kinds, two on TCP kinds) and whether
// the repeat queues get a pass; the rest is the frame.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "velcona/member_manage.h"
#include "velcona/tests/fake_channel.h"
#include "velcona/wbd_service.h"

using namespace velcona;

namespace {

// A member channel that forgets what it sends.
class SinkChannel : public vtest::FakeChannel {
 public:
  using FakeChannel::FakeChannel;
  int Send(const uint8_t*, int length, int) override { return length; }
};

struct Rig {
  Rig() {
    __WRVS_MEDIA_SESSIONINFO info{};
    info.session_id[0] = u's';
    info.second_id[0] = u'a';
    info.media.media_type = WRVS_MEDIA_DATA;
    service = std::make_shared<CWBDService>();
    service->SetManualRepeatForTesting(true);
    (void)service->Start(&info, nullptr, u"fuzz");
    const int kinds[] = {kKindIceLocal, kKindIceTcp, kKindIceTraversal, kKindIceRelayTcp};
    const char16_t* users[] = {u"a", u"b", u"c", u"d"};
    for (int i = 0; i < 4; ++i) {
      auto m = service->members()->AddMember(users[i]);
      auto ch = std::make_shared<SinkChannel>(std::vector<int>{kinds[i]});
      ch->SetState(kinds[i], kStateActive);
      m->AttachChannel(MemberChannelSlot(kinds[i]), ch);
      m->set_active_kind(kinds[i]);
      m->add_flags(kMemberChannelActive);
      members.push_back(m);
      member_kinds.push_back(kinds[i]);
    }
  }
  std::shared_ptr<CWBDService> service;
  std::vector<std::shared_ptr<CCFMember>> members;
  std::vector<int> member_kinds;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;  // one conference for the whole run
  if (size < 1) return 0;
  const size_t who = data[0] & 3;
  const uint8_t* frame_data = data + 1;
  const size_t length = size - 1;
  P2PDataFrame frame{rig->member_kinds[who], length > 1 ? (frame_data[1] & 0x7F) : 0,
                     static_cast<int>(length), frame_data};
  rig->service->OnPacket(rig->members[who].get(), &frame);
  if (data[0] & 4) (void)rig->service->RepeatOnce();
  // Each input starts from empty queues and a free floor, so memory stays flat over a run.
  for (auto& m : rig->members) m->ResetRelayState();
  rig->service->SetFloorForTesting(0, 0);
  return 0;
}
