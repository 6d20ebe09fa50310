/*
 * Splits a JID into its parts once, at construction, and compares JIDs either by user part alone
 * or by exact text; empty input never matches.
 */
#include "kiteport/peer_jid.h"

#include <cstring>

#include "kiteport/ktp_log.h"
#include "platform/text_util.h"

namespace kiteport {
namespace {
constexpr const char kSource[] = "KTPPeer";
}  // namespace
}  // namespace kiteport

using namespace kiteport;

CPeerJID::CPeerJID(const char* jid) {
  if (zplat::Empty(jid)) return;
  null_ = false;
  full_ = jid;
  const size_t at = full_.find('@');
  // Without '@' the whole text, any slash included, serves as both user and bare JID.
  if (at == std::string::npos) {
    bare_ = full_;
    user_ = full_;
    return;
  }
  user_ = full_.substr(0, at);
  has_domain_ = true;
  // "u@d/r" gives user "u", bare "u@d", domain "d" and resource "r"; a slash before '@' stays in
  // the user part.
  const size_t slash = full_.find('/', at + 1);
  if (slash == std::string::npos) {
    bare_ = full_;
  } else {
    bare_ = full_.substr(0, slash);
    resource_ = full_.substr(slash + 1);
    has_resource_ = true;
  }
  domain_ = bare_.substr(at + 1);
}

bool CPeerJID::IsMyself(const CPeerJID& record, const char* jid) {
  if (record.user_.empty()) {
    KTP_LOG(kSource, "CPeerJID::IsMyself", kKtpDebug, "cid is empty");
    return false;
  }
  const CPeerJID other(jid);
  // Domain and resource are ignored, so "u@d/r" matches "u@e".
  return !other.null_ && other.user_ == record.user_;
}

namespace kiteport {

bool jid_equal(const char* a, const char* b) {
  if (a == nullptr || *a == '\0' || b == nullptr || *b == '\0') {
    KTP_LOG(kSource, "jid_equal", kKtpDebug, "jids is empty");
    return false;
  }
  return std::strcmp(a, b) == 0;
}

}  // namespace kiteport
