// What one download asks for: the image, where to store it, this instance's facts that the
// request carries, and the author string of the holder asked now (the key of everything the
// download sends). Used on the download's thread only.
#pragma once

#include <cstdint>
#include <string>

#include "kiteport/protocol.h"

class CDownloadTask {
 public:
  virtual ~CDownloadTask() = default;
};

class CImageDownloadTask : public CDownloadTask {
 public:
  // own_author: this instance's author string, which the holder encrypts its answers with.
  CImageDownloadTask(const char* local_ip, const char* user_id, const char* image_id,
                     const char* author, const char* file_path, uint16_t server_port,
                     const char* own_author);

  // The request with this id and port field; built on first use and kept by the task. Null
  // when it cannot be allocated (the next call tries again).
  uint8_t* MakeRequest(uint16_t port_value, uint32_t request_id);
  // Takes over the author string of another holder; 0, or -1 when it is not a valid peer.
  int Redirect(const char* jid);

  const std::string& GetAuthor() const { return author_; }
  const std::string& GetImageId() const { return image_id_; }
  const std::string& GetUserId() const { return user_id_; }
  const std::string& GetFilePath() const { return file_path_; }

 private:
  std::string user_id_;
  std::string image_id_;
  std::string author_;
  std::string file_path_;
  std::string local_ip_;
  uint16_t server_port_;
  std::string own_author_;
  kiteport::KtpPacketPtr request_;
};
