/*
 * Keeps one download's parameters and builds its request packet once, handing out the same buffer
 * for each later ask. A redirect replaces only the holder's author string. The cached packet
 * carries own_author_ instead, so it needs no rebuilding when the holder changes.
 */
#include "kiteport/download_task.h"

#include "kiteport/ktp_log.h"
#include "kiteport/ktp_peer.h"
#include "platform/text_util.h"

namespace kiteport {

namespace {

constexpr const char kSource[] = "DownloadTask";

}  // namespace

}  // namespace kiteport

using namespace kiteport;

CImageDownloadTask::CImageDownloadTask(const char* local_ip, const char* user_id,
                                       const char* image_id, const char* author,
                                       const char* file_path, uint16_t server_port,
                                       const char* own_author)
    : user_id_(zplat::OrEmpty(user_id)),
      image_id_(zplat::OrEmpty(image_id)),
      author_(zplat::OrEmpty(author)),
      file_path_(zplat::OrEmpty(file_path)),
      local_ip_(zplat::OrEmpty(local_ip)),
      server_port_(server_port),
      own_author_(zplat::OrEmpty(own_author)) {}

uint8_t* CImageDownloadTask::MakeRequest(uint16_t port_value, uint32_t request_id) {
  // request_ is set only after the body was written in full; a failure frees the packet and leaves
  // request_ null for another try.
  if (!request_) {
    KtpPacketPtr packet(KTP_AllocHeader(KTP_C2S_FILE_REQUEST));
    if (!packet) return nullptr;
    KTP_FileRequestBody body;
    body.versions = KTP_SUPPORT_VERSIONS;
    body.port = port_value;
    body.file_type = KTP_FILE_TYPE_IMAGE;
    body.sid = image_id_;
    body.jid = CKTPPeer::GetMyJID();
    body.author = own_author_;
    body.local_ip = local_ip_;
    body.server_port = server_port_;
    if (!KTP_WriteFileRequest(packet.get(), body)) return nullptr;
    request_ = std::move(packet);
  }
  // The cached packet still holds the previous call's id and port, so both are overwritten each
  // time; the task keeps ownership of the returned buffer.
  KTP_SetId(request_.get(), request_id);
  KTP_Set16(request_.get(), KTP_REQ_PORT, port_value);
  return request_.get();
}

int CImageDownloadTask::Redirect(const char* jid) {
  static constexpr const char* kFn = "CImageDownloadTask::Redirect";
  if (zplat::Empty(jid)) {
    KTP_LOG(kSource, kFn, kKtpDebug, "Redirect to jid is empty");
    return -1;
  }
  const CKTPPeer peer = CKTPPeer::GetPeerForJID(jid);
  if (!CKTPPeer::IsValid(peer)) {
    KTP_LOG(kSource, kFn, kKtpDebug, "The peer is not valid, WHY. jid = %s", jid);
    return -1;
  }
  // Reached only with a valid peer, so a failed redirect leaves the previous author string in
  // place.
  author_ = peer.author;
  return 0;
}
