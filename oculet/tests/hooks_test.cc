// The order and the results of installing and removing the three hooks, over fake sources.
#include "oculet/hooks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace oculet {
namespace {

// The fixture owns this record and the fakes write to it through a pointer, so a test can still
// read it after the sources are destroyed.
struct Journal {
  std::vector<std::string> calls;
  bool content_available = true;
  int failing_remove = -1;  // kind whose removal fails
  // Goes up in the fake's constructor and down in its destructor, so 0 after UnsetHook means the
  // sources were really freed; made only grows.
  int alive = 0;
  int made = 0;
};

class FakeSources : public EventSources {
 public:
  explicit FakeSources(Journal* j) : j_(j) {
    ++j_->alive;
    ++j_->made;
  }
  ~FakeSources() override { --j_->alive; }
  // The attempt is logged before its result is decided, so a refused install still appears in
  // calls. A second install of a kind overwrites the handle, and only the newer one can then be
  // removed.
  bool Install(HookKind kind, uint32_t handle) override {
    j_->calls.push_back("install " + std::to_string(kind));
    if (kind == kContentHook && !j_->content_available) return false;
    handles_[kind] = handle;
    return true;
  }
  // Succeeds only for the nonzero handle now held for that kind, then clears it, so removing the
  // same handle twice fails the second time.
  bool Remove(HookKind kind, uint32_t handle) override {
    j_->calls.push_back("remove " + std::to_string(kind));
    if (kind == j_->failing_remove || handle == 0 || handles_[kind] != handle) return false;
    handles_[kind] = 0;
    return true;
  }

 private:
  Journal* j_;
  uint32_t handles_[kHookCount] = {};
};

class Hooks : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSourcesFactoryForTesting([this] { return std::make_unique<FakeSources>(&journal_); });
  }
  // The factory from SetUp captures this fixture, so it is replaced before the fixture and its
  // journal go away.
  void TearDown() override {
    SetSourcesFactoryForTesting([] { return std::unique_ptr<EventSources>(); });
  }
  uint32_t Handle(int kind) { return Shared().hooks[kind].load(); }

  Journal journal_;
};

using Calls = std::vector<std::string>;

TEST_F(Hooks, InstallsAndRemovesInOrder) {
  EXPECT_EQ(SetHook(0x400001), 1);
  EXPECT_EQ(Shared().target.load(), 0x400001u);
  EXPECT_NE(Handle(0), 0u);
  EXPECT_NE(Handle(1), 0u);
  EXPECT_NE(Handle(2), 0u);
  EXPECT_NE(Handle(0), Handle(1));
  EXPECT_NE(Handle(1), Handle(2));
  EXPECT_TRUE(UnsetHook());
  EXPECT_EQ(journal_.calls,
            (Calls{"install 0", "install 1", "install 2", "remove 0", "remove 1", "remove 2"}));
  EXPECT_EQ(journal_.alive, 0);
  // The handles and the target stay in the shared block; removing again fails.
  EXPECT_NE(Handle(0), 0u);
  EXPECT_EQ(Shared().target.load(), 0x400001u);
  EXPECT_FALSE(UnsetHook());
}

TEST_F(Hooks, UnsetWithoutSetFails) {
  EXPECT_FALSE(UnsetHook());
  // The failed removal must not create sources just to have something to remove.
  EXPECT_EQ(journal_.made, 0);
}

TEST_F(Hooks, PartialInstallReportsZeroAndKeepsTheRest) {
  journal_.content_available = false;
  EXPECT_EQ(SetHook(5), 0);
  EXPECT_EQ(journal_.calls, (Calls{"install 0", "install 1", "install 2"}));
  EXPECT_EQ(Handle(0), 0u);
  EXPECT_NE(Handle(1), 0u);
  EXPECT_NE(Handle(2), 0u);
  // The hook that never came is passed over; the other two go, and the sources with them.
  EXPECT_TRUE(UnsetHook());
  EXPECT_EQ(journal_.calls, (Calls{"install 0", "install 1", "install 2", "remove 1", "remove 2"}));
  EXPECT_EQ(journal_.alive, 0);
  EXPECT_FALSE(UnsetHook());
  // Still three installs and two removals: the second UnsetHook reached no source.
  EXPECT_EQ(journal_.calls.size(), 5u);
}

TEST_F(Hooks, NoSourcesAtAll) {
  SetSourcesFactoryForTesting([] { return std::unique_ptr<EventSources>(); });
  EXPECT_EQ(SetHook(9), 0);
  EXPECT_EQ(Handle(0), 0u);
  EXPECT_EQ(Handle(1), 0u);
  EXPECT_EQ(Handle(2), 0u);
  // The target is stored even though nothing was installed.
  EXPECT_EQ(Shared().target.load(), 9u);
  EXPECT_FALSE(UnsetHook());
}

TEST_F(Hooks, RemovalStopsAtTheFirstFailure) {
  ASSERT_EQ(SetHook(5), 1);
  journal_.failing_remove = kQueueHook;
  EXPECT_FALSE(UnsetHook());
  // Kind 1 fails, so kind 2 is never tried and the sources stay alive.
  EXPECT_EQ(journal_.calls, (Calls{"install 0", "install 1", "install 2", "remove 0", "remove 1"}));
  EXPECT_EQ(journal_.alive, 1);
  // The first hook is gone now, so a second attempt fails at once.
  journal_.failing_remove = -1;
  // The shared block still holds the old handle of kind 0, but the fake cleared its own copy, so
  // they no longer match.
  EXPECT_FALSE(UnsetHook());
  EXPECT_EQ(journal_.calls.back(), "remove 0");
}

TEST_F(Hooks, SecondSetReplacesHandlesAndTarget) {
  ASSERT_EQ(SetHook(5), 1);
  const uint32_t first[3] = {Handle(0), Handle(1), Handle(2)};
  ASSERT_EQ(SetHook(6), 1);
  EXPECT_EQ(Shared().target.load(), 6u);
  for (int k = 0; k < 3; ++k) EXPECT_NE(Handle(k), first[k]);
  EXPECT_EQ(journal_.made, 1);  // the same running sources
  // The fake accepts only the handles from the second SetHook, so success shows that those were
  // passed.
  EXPECT_TRUE(UnsetHook());
  EXPECT_EQ(journal_.alive, 0);
}

TEST_F(Hooks, SetAfterUnsetStartsAgain) {
  ASSERT_EQ(SetHook(5), 1);
  ASSERT_TRUE(UnsetHook());
  ASSERT_EQ(SetHook(5), 1);
  // UnsetHook dropped the first sources, so the factory had to run again.
  EXPECT_EQ(journal_.made, 2);
  EXPECT_TRUE(UnsetHook());
}

}  // namespace
}  // namespace oculet
