/*
 * Keeps two queues for one served file, requesters still downloading and requesters that finished,
 * and offers the finished ones as other sources. A requester enters through AddConnection, then
 * leaves through RemoveConnection or crosses over through ConnectionSucceeded, which stamps the
 * tick its lifetime is measured from. Expiry has no timer: the calls that count, test or hand out
 * finished requesters prune stale ones first. The image variant adds the ids it was created with.
 */
#include "kiteport/file_send_task.h"

#include <algorithm>
#include <cstring>

#include "kiteport/ktp_log.h"
#include "platform/clock.h"
#include "platform/text_util.h"

namespace kiteport {

namespace {

constexpr const char kSource[] = "FileSendTask";
constexpr size_t kMaxRedirectHolders = 3;  // a redirect names at most three other holders


CClientConnectionInfo MakeInfo(const char* uid, const char* author, const char* conn_ip,
                               uint16_t conn_port, const char* server_ip, uint16_t server_port) {
  return CClientConnectionInfo{zplat::OrEmpty(uid), zplat::OrEmpty(author),    zplat::OrEmpty(conn_ip),
                               conn_port,    zplat::OrEmpty(server_ip), server_port};
}

// Erases at most one entry and leaves the list alone when none matches. One is enough because both
// lists are kept free of duplicates when entries are added.
template <class List>
void EraseFirstMatch(List& list, const char* uid, const char* ip, uint16_t port) {
  auto it = std::find_if(list.begin(), list.end(), [&](const CClientConnectionInfo& c) {
    return c.IsMyself(uid, ip, port);
  });
  if (it != list.end()) list.erase(it);
}

}  // namespace

}  // namespace kiteport

using namespace kiteport;

// An empty uid or ip matches nothing, so a removal with either missing changes no list. The author
// and server fields take no part: one uid on ports 4000 and 4001 is two connections.
bool CClientConnectionInfo::IsMyself(const char* uid_, const char* ip, uint16_t port) const {
  static constexpr const char* kFn = "CClientConnectionInfo::IsMyself";
  if (zplat::Empty(uid_)) {
    KTP_LOG(kSource, kFn, kKtpDebug, "jid empty");
    return false;
  }
  if (zplat::Empty(ip)) {
    KTP_LOG(kSource, kFn, kKtpDebug, "ip empty");
    return false;
  }
  return port == conn_port && uid == uid_ && conn_ip == ip;
}

CFileSendTask::CFileSendTask(int32_t type, const char* file_path)
    : type_(type), file_path_(zplat::OrEmpty(file_path)) {}

bool CFileSendTask::CheckConnection(const char* function, const char* uid, const char* author,
                                    const char* conn_ip, uint16_t conn_port,
                                    const char* server_ip, uint16_t server_port) {
  // The first failing check decides the refusal, so a call with several bad arguments logs one
  // reason, under the caller's name passed in function.
  const char* refusal = nullptr;
  if (zplat::Empty(uid)) refusal = "uid empty";
  else if (zplat::Empty(author)) refusal = "author empty";
  else if (zplat::Empty(conn_ip)) refusal = "cooct_ip empty";
  else if (conn_port == 0) refusal = "conct_port is zero";
  else if (zplat::Empty(server_ip)) refusal = "srv_is is empty";
  else if (server_port == 0) refusal = "srv_port is invalid";
  if (refusal == nullptr) return true;
  KTP_LOG(kSource, function, kKtpDebug, "%s", refusal);
  return false;
}

void CFileSendTask::AddConnection(const char* uid, const char* author, const char* conn_ip,
                                  uint16_t conn_port, const char* server_ip,
                                  uint16_t server_port) {
  if (!CheckConnection("CFileSendTask::AddConnection", uid, author, conn_ip, conn_port,
                       server_ip, server_port))
    return;
  // A repeated add keeps the first entry with its author and server fields. Only pending_ is
  // searched, so a requester that succeeded earlier and asks again can stand in both lists and
  // count twice.
  for (const auto& c : pending_)
    if (c.IsMyself(uid, conn_ip, conn_port)) return;
  pending_.push_back(MakeInfo(uid, author, conn_ip, conn_port, server_ip, server_port));
}

void CFileSendTask::RemoveConnection(const char* uid, const char* conn_ip, uint16_t conn_port) {
  EraseFirstMatch(pending_, uid, conn_ip, conn_port);
}

void CFileSendTask::ConnectionSucceeded(const char* uid, const char* author, const char* conn_ip,
                                        uint16_t conn_port, const char* server_ip,
                                        uint16_t server_port) {
  if (!CheckConnection("CFileSendTask::ConnectionSucceeded", uid, author, conn_ip, conn_port,
                       server_ip, server_port))
    return;
  EraseFirstMatch(pending_, uid, conn_ip, conn_port);
  // Dropping an earlier success before appending keeps one entry per connection, renews its
  // lifetime and puts it at the back of the rotation. No pending entry is required.
  EraseFirstMatch(succeeded_, uid, conn_ip, conn_port);
  succeeded_.push_back(MakeInfo(uid, author, conn_ip, conn_port, server_ip, server_port));
  // MakeInfo leaves since at 0, so without this stamp the age would be measured from tick zero.
  succeeded_.back().since = zplat::GetTickCount();
}

int32_t CFileSendTask::GetConnectionCount() {
  DropExpiredHolders();
  return static_cast<int32_t>(pending_.size() + succeeded_.size());
}

void CFileSendTask::DropExpiredHolders() {
  const uint32_t now = zplat::GetTickCount();
  // Unsigned subtraction keeps the age right when the tick counter wraps: since 0xFFFFFF00 and now
  // 0x100 give 512 ms. An age of exactly 1,800,000 ms is still kept. The whole list is scanned
  // because rotation leaves it out of age order.
  succeeded_.erase(std::remove_if(succeeded_.begin(), succeeded_.end(),
                                  [now](const CClientConnectionInfo& c) { return now - c.since > kHolderLifetimeMs; }),
                   succeeded_.end());
}

bool CFileSendTask::HasSucceeded() {
  DropExpiredHolders();
  return !succeeded_.empty();
}

std::vector<CClientConnectionInfo> CFileSendTask::GetRedirectConnections(const HolderFilter& eligible) {
  DropExpiredHolders();
  std::vector<CClientConnectionInfo> taken;
  // n is fixed before the loop and each visited entry goes to the back, so one call sees an entry
  // at most once. From A B C D E without a filter it returns A B C and leaves D E A B C; the next
  // call returns D E A.
  for (size_t seen = 0, n = succeeded_.size(); seen < n && taken.size() < kMaxRedirectHolders; ++seen) {
    CClientConnectionInfo c = std::move(succeeded_.front());
    succeeded_.pop_front();
    // The copy must be made before c is moved back into the queue. An empty filter accepts every
    // entry.
    if (!eligible || eligible(c)) taken.push_back(c);
    succeeded_.push_back(std::move(c));
  }
  return taken;
}

CImageFileSendTask::CImageFileSendTask(const char* file_path, const char* image_id)
    : CFileSendTask(kImageType, file_path), image_id_(zplat::OrEmpty(image_id)) {}

CImageFileSendTask::CImageFileSendTask(const char* file_path, const char* image_id,
                                       const char* group_id)
    : CFileSendTask(kGroupImageType, file_path),
      image_id_(zplat::OrEmpty(image_id)),
      group_id_(zplat::OrEmpty(group_id)) {}

// A mismatch is logged and changes nothing. Tasks of the plain image type skip the comparison,
// having no group id.
void CImageFileSendTask::CheckTaskInfo(const char* /*image_id*/, const char* group_id) const {
  if (type() == kGroupImageType && group_id_ != zplat::OrEmpty(group_id))
    KTP_LOG(kSource, "CImageFileSendTask::CheckTaskInfo", kKtpCategory, "group_id not equal");
}
