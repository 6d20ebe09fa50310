// The module's interfaces, each after the TVInteface root operations in the slot order shown.
// Texts are narrow UTF-8; ports are host order.
#pragma once

#include <cstdint>

#include "kiteport/kiteport.h"

// A served file and its requesters: those being served now and those that fetched it.
class IFileSendTask : public TVInteface {
 public:
  virtual int32_t GetType() = 0;  // 33 image, 17 group image
  virtual void AddConnection(const char* uid, const char* author, const char* conn_ip,
                             uint16_t conn_port, const char* server_ip, uint16_t server_port) = 0;
  virtual void RemoveConnection(const char* uid, const char* conn_ip, uint16_t conn_port) = 0;
  virtual void ConnectionSucceeded(const char* uid, const char* author, const char* conn_ip,
                                   uint16_t conn_port, const char* server_ip,
                                   uint16_t server_port) = 0;
  virtual int32_t GetConnectionCount() = 0;  // pending plus succeeded

 protected:
  ~IFileSendTask() = default;
};

// The table of served files by image id. Each add returns a task with one reference for the
// caller, or null.
class IUDPFileSendTaskManager : public TVInteface {
 public:
  virtual IFileSendTask* AddGroupImageTask(const char* image_id, const char* group_id,
                                           const char* file_path) = 0;
  virtual IFileSendTask* AddImageTask(const char* image_id, const char* file_path) = 0;

 protected:
  ~IUDPFileSendTaskManager() = default;
};

class IUDPMessageHandler : public TVInteface {
 protected:
  ~IUDPMessageHandler() = default;
};

// One download of one file from another instance's file server.
class IUDPFileReceiver : public IUDPMessageHandler {
 public:
  virtual void SetReceiver(IDownloadReceiver* receiver) = 0;
  virtual int32_t DownloadImage(const char* sid, const char* user_id, const char* author,
                                const char* file_path) = 0;
  virtual int32_t Run() = 0;

 protected:
  ~IUDPFileReceiver() = default;
};

// The instance's UDP file server.
class IUDPSrv : public IUDPMessageHandler {
 public:
  virtual uint16_t Start(uint16_t low_port, uint16_t high_port) = 0;
  virtual int32_t Stop() = 0;
  virtual uint16_t GetPort() = 0;
  virtual void ResetSendinfo() = 0;  // does nothing
  virtual IUDPFileSendTaskManager* GetTaskManager() = 0;

 protected:
  ~IUDPSrv() = default;
};
