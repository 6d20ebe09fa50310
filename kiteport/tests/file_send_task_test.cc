/*
 * Checks the bookkeeping behind file sending with no sockets: a task's lists of requesters, and
 * the manager's map from ids to tasks. A requester enters the pending list through AddConnection,
 * moves to the succeeded list through ConnectionSucceeded, and from there is handed out by
 * GetRedirectConnections, up to three at a time. Much of the rest is reference counting, since the
 * manager and its callers each hold their own reference to a task. LogCapture exposes the records
 * that refused calls leave, and the last test swaps the clock for a counter it moves by hand.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiteport/file_send_task.h"
#include "kiteport/file_send_task_manager.h"
#include "platform/clock.h"
#include "tools/testsupport/log_capture.h"

namespace {

struct Requester {
  const char* uid;
  const char* ip;
  uint16_t port;
};

// The author and server address are fixed, so the entries a test adds differ just in uid, IP and
// port, the values RemoveConnection matches on.
void Add(CFileSendTask& t, const Requester& r) {
  t.AddConnection(r.uid, "author", r.ip, r.port, "192.168.0.9", 2701);
}
// The author can be changed so a test can tell whether a repeated success replaced the stored
// values.
void Succeed(CFileSendTask& t, const Requester& r, const char* author = "author") {
  t.ConnectionSucceeded(r.uid, author, r.ip, r.port, "192.168.0.9", 2701);
}
// Keeps the order of the input, which the rotation checks depend on.
std::vector<std::string> Uids(const std::vector<CClientConnectionInfo>& v) {
  std::vector<std::string> out;
  for (const auto& c : v) out.push_back(c.uid);
  return out;
}

// Tasks live on the heap: their last Release deletes them.
struct TaskRef {
  // A new task starts with one reference, which the destructor gives back.
  CFileSendTask* t = new CImageFileSendTask("/tmp/f.png", "img");
  ~TaskRef() { t->Release(); }
  CFileSendTask& operator*() { return *t; }
};

TEST(ClientConnectionInfo, IsMyself) {
  zvtest::LogCapture log;
  CClientConnectionInfo c{"u1@d1/r", "a", "10.0.0.1", 4000, "192.168.0.1", 2701};
  EXPECT_TRUE(c.IsMyself("u1@d1/r", "10.0.0.1", 4000));
  EXPECT_FALSE(c.IsMyself("u1@d1/r", "10.0.0.1", 4001));
  // The uid is compared whole, so the same user without the "/r" part is someone else.
  EXPECT_FALSE(c.IsMyself("u1@d1", "10.0.0.1", 4000));
  EXPECT_FALSE(c.IsMyself("u1@d1/r", "192.168.0.1", 4000));  // the server IP does not count
  // A plain mismatch is not an error and leaves no record; the missing arguments below do.
  EXPECT_TRUE(log.Records().empty());
  EXPECT_FALSE(c.IsMyself("", "10.0.0.1", 4000));
  EXPECT_FALSE(c.IsMyself("u1@d1/r", nullptr, 4000));
  EXPECT_EQ(log.Count("jid empty"), 1);
  EXPECT_EQ(log.Count("ip empty"), 1);
}

TEST(FileSendTask, ConnectionChecks) {
  struct Case {
    const char* uid;
    const char* author;
    const char* conn_ip;
    uint16_t conn_port;
    const char* srv_ip;
    uint16_t srv_port;
    // Compared character for character, so a change to the wording of a record must be made here
    // too.
    const char* record;
  } cases[] = {
      {"", "a", "1.1.1.1", 1, "2.2.2.2", 2, "uid empty"},
      {"u", nullptr, "1.1.1.1", 1, "2.2.2.2", 2, "author empty"},
      {"u", "a", "", 1, "2.2.2.2", 2, "cooct_ip empty"},
      {"u", "a", "1.1.1.1", 0, "2.2.2.2", 2, "conct_port is zero"},
      {"u", "a", "1.1.1.1", 1, "", 2, "srv_is is empty"},
      {"u", "a", "1.1.1.1", 1, "2.2.2.2", 0, "srv_port is invalid"},
      {"", "", "", 0, "", 0, "uid empty"},  // the first failed check is the one recorded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    zvtest::LogCapture log;
    // Declared after the log, so the task is released while records are still being captured.
    TaskRef t;
    (*t).AddConnection(c.uid, c.author, c.conn_ip, c.conn_port, c.srv_ip, c.srv_port);
    (*t).ConnectionSucceeded(c.uid, c.author, c.conn_ip, c.conn_port, c.srv_ip, c.srv_port);
    EXPECT_EQ((*t).GetConnectionCount(), 0);
    // One record from each of the two calls, even for the last row, where all six arguments are
    // bad. An ASSERT, because the lines below index into the records.
    ASSERT_EQ(log.Records().size(), 2u);
    EXPECT_EQ(log.Records()[0].text, c.record);
    EXPECT_EQ(log.Records()[0].function, "CFileSendTask::AddConnection");
    EXPECT_EQ(log.Records()[0].category, "client_debug");
    EXPECT_EQ(log.Records()[0].source, "FileSendTask");
    EXPECT_EQ(log.Records()[1].function, "CFileSendTask::ConnectionSucceeded");
  }
}

TEST(FileSendTask, PendingAndSucceededLists) {
  TaskRef t;
  // a2 shares its uid and IP with a; only the port differs, 4999 against 4001.
  const Requester a{"a@d/r", "10.0.0.1", 4001}, b{"b@d/r", "10.0.0.2", 4002},
      c{"c@d/r", "10.0.0.3", 4003}, a2{"a@d/r", "10.0.0.1", 4999};
  Add(*t, a);
  Add(*t, a);  // the same requester twice: one entry
  EXPECT_EQ((*t).GetConnectionCount(), 1);
  Add(*t, a2);  // the same user from another port is another requester
  Add(*t, b);
  EXPECT_EQ((*t).GetConnectionCount(), 3);

  (*t).RemoveConnection(a2.uid, a2.ip, a2.port);
  (*t).RemoveConnection("nobody", "10.0.0.1", 4001);  // no match: nothing
  // The uid "nobody" came with a's IP and port, so an address match alone removes nothing. a and b
  // remain.
  EXPECT_EQ((*t).GetConnectionCount(), 2);

  Succeed(*t, a);  // moves a from pending to succeeded
  // The count covers both lists: b pending plus a succeeded.
  EXPECT_EQ((*t).GetConnectionCount(), 2);
  Succeed(*t, c);  // not pending: still appended
  EXPECT_EQ((*t).GetConnectionCount(), 3);
  (*t).RemoveConnection(c.uid, c.ip, c.port);  // never touches the succeeded list
  EXPECT_EQ((*t).GetConnectionCount(), 3);
  // b is missing because a pending requester does not have the file yet.
  EXPECT_EQ(Uids((*t).GetRedirectConnections()), (std::vector<std::string>{"a@d/r", "c@d/r"}));

  // Succeeding again moves the requester to the end with its new values.
  Succeed(*t, a, "new-author");
  // Called once and kept, because each call moves the rotation on.
  const auto r = (*t).GetRedirectConnections();
  ASSERT_EQ(Uids(r), (std::vector<std::string>{"c@d/r", "a@d/r"}));
  EXPECT_EQ(r[1].author, "new-author");
  EXPECT_EQ(r[1].conn_ip, "10.0.0.1");
  EXPECT_EQ(r[1].conn_port, 4001);
  EXPECT_EQ(r[1].server_ip, "192.168.0.9");
  EXPECT_EQ(r[1].server_port, 2701);
}

TEST(FileSendTask, ConnectionCountThreePendingTwoSucceeded) {
  TaskRef t;
  // The port alone keeps these entries apart; with equal ports they would collapse into one.
  for (uint16_t p = 1; p <= 3; ++p) (*t).AddConnection("p", "a", "10.0.0.1", p, "s", 1);
  for (uint16_t p = 1; p <= 2; ++p) (*t).ConnectionSucceeded("s", "a", "10.0.0.2", p, "s", 1);
  EXPECT_EQ((*t).GetConnectionCount(), 5);
}

TEST(FileSendTask, RedirectRotation) {
  TaskRef t;
  EXPECT_TRUE((*t).GetRedirectConnections().empty());
  for (const char* u : {"A", "B", "C", "D", "E"}) (*t).ConnectionSucceeded(u, "a", "1.1.1.1", 1, "s", 1);
  using V = std::vector<std::string>;
  EXPECT_EQ(Uids((*t).GetRedirectConnections()), (V{"A", "B", "C"}));
  // Each call starts where the last one stopped and wraps: with five holders the starts are 0, 3,
  // 6 mod 5 = 1, then 9 mod 5 = 4.
  EXPECT_EQ(Uids((*t).GetRedirectConnections()), (V{"D", "E", "A"}));
  EXPECT_EQ(Uids((*t).GetRedirectConnections()), (V{"B", "C", "D"}));
  EXPECT_EQ(Uids((*t).GetRedirectConnections()), (V{"E", "A", "B"}));
  EXPECT_EQ((*t).GetConnectionCount(), 5);

  TaskRef one;
  (*one).ConnectionSucceeded("only", "a", "1.1.1.1", 1, "s", 1);
  // A short list is not padded by naming the same holder twice.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Uids((*one).GetRedirectConnections()), (V{"only"}));
}

TEST(FileSendTaskManager, AddAndLookUp) {
  zvtest::LogCapture log;
  auto* m = new CFileSendTaskManager();
  IFileSendTask* first = m->AddImageTask("img1", "/tmp/first.png");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetType(), 33);
  EXPECT_EQ(first->RefCount(), 2);  // the caller's and the map's

  // The same id again: refused, the first task's path stays.
  EXPECT_EQ(m->AddImageTask("img1", "/tmp/second.png"), nullptr);
  // A group image for an id that has an image task: refused without a record.
  EXPECT_EQ(m->AddGroupImageTask("img1", "g1", "/tmp/third.png"), nullptr);
  EXPECT_TRUE(log.Records().empty());
  CFileSendTask* got = m->GetTask("img1");
  ASSERT_EQ(got, first);
  EXPECT_EQ(got->GetFilePath(), "/tmp/first.png");
  // GetTask adds a reference for its caller, so 2 becomes 3 and the pointer must be released.
  EXPECT_EQ(got->RefCount(), 3);
  got->Release();
  EXPECT_EQ(m->GetTask("unknown"), nullptr);

  IFileSendTask* group = m->AddGroupImageTask("img2", "g1", "/tmp/g.png");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->GetType(), 17);
  // Still refused when the group matches; only a different group leaves a record.
  EXPECT_EQ(m->AddGroupImageTask("img2", "g1", "/tmp/g.png"), nullptr);
  EXPECT_FALSE(log.Has("group_id not equal"));
  EXPECT_EQ(m->AddGroupImageTask("img2", "g2", "/tmp/g.png"), nullptr);
  EXPECT_EQ(log.Count("group_id not equal"), 1);
  EXPECT_EQ(m->AddImageTask("img2", "/tmp/g.png"), nullptr);

  // Destroying the manager drops the map's references only.
  m->Release();
  EXPECT_EQ(first->RefCount(), 1);
  EXPECT_EQ(group->RefCount(), 1);
  // Release returns the references left. At 0 the task is gone and the pointer must not be used
  // again.
  EXPECT_EQ(first->Release(), 0);
  EXPECT_EQ(group->Release(), 0);
}

TEST(FileSendTaskManager, Refusals) {
  zvtest::LogCapture log;
  CFileSendTaskManager* m = new CFileSendTaskManager();
  struct Case {
    const char* image;
    const char* group;
    const char* path;
    // Picks the method under test. Image rows never pass the group, so the null one in the fourth
    // row has no effect.
    bool is_group;
    const char* record;
    const char* function;
  } cases[] = {
      {"", "g", "p", false, "image_id is empty", "CFileSendTaskManager::AddImageTask"},
      {nullptr, "g", "p", true, "image_id is empty", "CFileSendTaskManager::AddGroupImageTask"},
      {"i", "", "p", true, "group id is empty", "CFileSendTaskManager::AddGroupImageTask"},
      {"i", nullptr, "", false, "file path is empty", "CFileSendTaskManager::AddImageTask"},
      {"i", "g", nullptr, true, "file path is empty", "CFileSendTaskManager::AddGroupImageTask"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    // Without this, the first record would still be the one from an earlier row.
    log.Clear();
    IFileSendTask* t = c.is_group ? m->AddGroupImageTask(c.image, c.group, c.path)
                                  : m->AddImageTask(c.image, c.path);
    EXPECT_EQ(t, nullptr);
    ASSERT_EQ(log.Records().size(), 1u);
    EXPECT_EQ(log.Records()[0].text, c.record);
    EXPECT_EQ(log.Records()[0].function, c.function);
    EXPECT_EQ(log.Records()[0].source, "FileSendTaskManager");
    EXPECT_EQ(log.Records()[0].category, "KTP_MODULE");
  }
  EXPECT_EQ(m->GetTask("i"), nullptr);  // nothing was added

  log.Clear();
  EXPECT_EQ(m->GetTask(nullptr), nullptr);
  EXPECT_TRUE(log.Has("sid is null"));
  auto* task = new CImageFileSendTask("/p", "x");
  EXPECT_EQ(m->AddTask(task, nullptr), -1);
  EXPECT_TRUE(log.Has("the sid is null"));
  EXPECT_EQ(m->AddTask(nullptr, "x"), -1);
  EXPECT_TRUE(log.Has("the task is null"));
  EXPECT_EQ(m->AddTask(task, "x"), 0);
  // The map took its own reference on success; the test still owns the one from new.
  EXPECT_EQ(task->RefCount(), 2);
  EXPECT_EQ(m->AddTask(task, "x"), -1);
  EXPECT_TRUE(log.Has("The tasi of x is already"));
  // A refused duplicate must not leave an extra reference, or the task would never be deleted.
  EXPECT_EQ(task->RefCount(), 2);
  task->Release();
  m->Release();
}

}  // namespace

namespace {

// A global, because the tick source is a plain function pointer and can carry no state.
uint32_t g_tick = 0;
uint32_t FakeTick() { return g_tick; }

// A succeeded requester is offered in redirects for a while, then dropped; a filter leaves out
// the ones a redirect may not name, which still take their turn in the rotation.
TEST(FileSendTaskHolders, ExpireAndFilter) {
  zplat::SetTickSource(&FakeTick);
  g_tick = 1000;
  auto* t = new CImageFileSendTask("/tmp/x", "img");
  Succeed(*t, {"a@d/r", "10.0.0.1", 1});
  // a is stamped at 1000, b and c half a lifetime later, so they expire at different times.
  g_tick += CFileSendTask::kHolderLifetimeMs / 2;
  Succeed(*t, {"b@d/r", "10.0.0.2", 2});
  Succeed(*t, {"c@d/r", "10.0.0.3", 3});
  EXPECT_EQ(Uids(t->GetRedirectConnections([](const CClientConnectionInfo& c) { return c.uid != "b@d/r"; })),
            (std::vector<std::string>{"a@d/r", "c@d/r"}));
  EXPECT_EQ(t->GetConnectionCount(), 3);
  g_tick += CFileSendTask::kHolderLifetimeMs / 2 + 1;  // a is older than the lifetime now
  // For an even lifetime L, a is now L + 1 old and b and c are L/2 + 1, so only a is dropped.
  EXPECT_EQ(t->GetConnectionCount(), 2);
  // b is back: the filter applied to that one call and did not remove the holder.
  EXPECT_EQ(Uids(t->GetRedirectConnections()), (std::vector<std::string>{"b@d/r", "c@d/r"}));
  EXPECT_TRUE(t->HasSucceeded());
  g_tick += CFileSendTask::kHolderLifetimeMs;
  EXPECT_FALSE(t->HasSucceeded());
  EXPECT_TRUE(t->GetRedirectConnections().empty());
  t->Release();
  // The tick source outlives the test, so a fake left in place would freeze time for later tests
  // in the same program.
  zplat::SetTickSource(nullptr);
}

}  // namespace
