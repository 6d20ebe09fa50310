// A served file: its path and the requesters being served now (pending) and those that
// fetched it completely (succeeded), whom later requesters may be redirected to. The lists are
// touched only on the file server's loop thread, so they carry no lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "kiteport/interfaces.h"
#include "kiteport/tvinterface.h"

// One requester of one task.
struct CClientConnectionInfo {
  std::string uid;      // JID with resource, from the request
  std::string author;   // the requester's author string
  std::string conn_ip;  // where the request came from
  uint16_t conn_port = 0;
  std::string server_ip;  // the requester's own local address and file-server port
  uint16_t server_port = 0;
  uint32_t since = 0;  // tick (ms) when it succeeded

  bool IsMyself(const char* uid, const char* ip, uint16_t port) const;
};

class CFileSendTask : public TVIntefaceWrap<IFileSendTask> {
 public:
  static constexpr int32_t kImageType = 33;
  static constexpr int32_t kGroupImageType = 17;
  // A succeeded requester is named in redirects for this long: after that it may well have
  // gone away or thrown the file out, and the owner serves the file itself again.
  static constexpr uint32_t kHolderLifetimeMs = 30 * 60 * 1000;

  CFileSendTask(int32_t type, const char* file_path);

  int32_t GetType() override { return type_; }
  int32_t type() const { return type_; }
  void AddConnection(const char* uid, const char* author, const char* conn_ip, uint16_t conn_port,
                     const char* server_ip, uint16_t server_port) override;
  void RemoveConnection(const char* uid, const char* conn_ip, uint16_t conn_port) override;
  void ConnectionSucceeded(const char* uid, const char* author, const char* conn_ip,
                           uint16_t conn_port, const char* server_ip,
                           uint16_t server_port) override;
  int32_t GetConnectionCount() override;

  // Up to three succeeded requesters from the front, moved to the back: consecutive redirects
  // name them in rotation. With a filter, only those it accepts are taken (the others still
  // rotate). Succeeded requesters older than kHolderLifetimeMs are dropped first.
  using HolderFilter = std::function<bool(const CClientConnectionInfo&)>;
  std::vector<CClientConnectionInfo> GetRedirectConnections(const HolderFilter& eligible = nullptr);
  // True when a requester has succeeded (and not expired).
  bool HasSucceeded();
  const std::string& GetFilePath() const { return file_path_; }

 private:
  // The six checks shared by AddConnection and ConnectionSucceeded.
  void DropExpiredHolders();
  static bool CheckConnection(const char* function, const char* uid, const char* author,
                              const char* conn_ip, uint16_t conn_port, const char* server_ip,
                              uint16_t server_port);

  const int32_t type_;
  const std::string file_path_;
  std::deque<CClientConnectionInfo> pending_;
  std::deque<CClientConnectionInfo> succeeded_;
};

class CImageFileSendTask : public CFileSendTask {
 public:
  CImageFileSendTask(const char* file_path, const char* image_id);
  CImageFileSendTask(const char* file_path, const char* image_id, const char* group_id);

  // Compares an add for the same id with this task; a differing group id is recorded.
  void CheckTaskInfo(const char* image_id, const char* group_id) const;

  const std::string& GetImageId() const { return image_id_; }
  const std::string& GetGroupId() const { return group_id_; }

 private:
  const std::string image_id_;
  const std::string group_id_;
};
