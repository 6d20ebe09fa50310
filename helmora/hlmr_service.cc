/*
 * Asks a web service for the maintenance status on a worker thread and passes the answer to a
 * callback as one HLMRMaintenanceInfo. Prepare settles the address and callback, Start wakes the
 * worker, and Run sends the request, with OnDocument filling the record from the XML. Prepare has
 * to come first, since Run reads those members without a lock; for the same reason they change
 * only once no worker runs. The atomic stop_ carries a stop to the worker and also suppresses the
 * record.
 */
#include "helmora/hlmr_service.h"

#include <cstring>

#include "address.h"
#include "corelet.h"
#include "helmora/common.h"
#include "helmora/xml_parse.h"
#include "platform/log_text.h"
#include "platform/logbind.h"
#include "platform/profile.h"
#include "platform/utf.h"

namespace helmora {
namespace {

constexpr const char* kLogModule = "ZORMaintenance";
constexpr const char* kStatusPath = "service/queryStatus";
constexpr const char* kClientQuery = "client=win&puse=win";
// At most 127 characters of the override URL are read.
constexpr size_t kMaxOverrideChars = 127;

}  // namespace

CHLMRService::CHLMRService() : http_(HTTPC_CW3Client::NewInstance()) {}

// The client is freed after the wait because Run uses it until the worker ends.
CHLMRService::~CHLMRService() {
  RequestStop();
  // As for the location query: deleted only once its worker ended; the wait is the last resort.
  if (!worker_.OnThisThread()) {
    while (!worker_.Stop(kDestroyWaitMs)) {
    }
  }
  if (http_) HTTPC_CW3Client::FreeInstance(http_);
}

// False means the worker outlived timeoutMs, so the object must be kept; the manager then leaves
// it in its retired list.
bool CHLMRService::Collect(uint32_t timeoutMs) {
  RequestStop();
  return worker_.Stop(timeoutMs);
}

void CHLMRService::RequestStop() {
  // The flag is set before the abort, so that a worker whose request breaks off finds it set and
  // sends no record.
  stop_.store(1);
  if (http_) http_->Abort();
}

void CHLMRService::Stop() {
  RequestStop();
  // On the worker itself, or with a worker still inside a callback, the owner finishes it later.
  if (!worker_.Stop(kStopWaitMs)) return;
  startEvent_.reset();
  host_.clear();
  path_.clear();
  port_ = 0;
  serviceType_ = kServiceHttp;
  prepared_ = 0;
}

int32_t CHLMRService::Prepare(HLMRCallback callback, void* user) {
  Stop();
  // Stop may have given up waiting, and a worker still running could be reading the members set
  // below.
  if (!worker_.Ended() || worker_.OnThisThread()) return 0;
  callback_ = callback;
  user_ = user;
  std::string url = zplat::GetProfileString(OverrideIniPath(), "WEBSERVICE", "sys_status");
  const std::u16string wide = Widen(url);
  // The cut counts UTF-16 units and comes before the client query is appended, so a long override
  // cannot push that query out.
  if (wide.size() > kMaxOverrideChars) url = Narrow(std::u16string_view(wide).substr(0, kMaxOverrideChars));
  if (url.empty()) {
    char16_t base[1024] = {};
    ADDRA_GetHttpServiceUrl(u"maintenance", base, 1024);
    url = Narrow(zplat::U16View(base)) + "/" + kStatusPath;
  }
  // An address ending in "/queryStatus" gets "?client=win&puse=win", one ending in "?" gets the
  // bare pair, and one ending in "?a=1" gets "&client=win&puse=win".
  const size_t q = url.find('?');
  if (q == std::string::npos) url += std::string("?") + kClientQuery;
  else if (q == url.size() - 1) url += kClientQuery;
  else url += std::string("&") + kClientQuery;
  int32_t type = 0;
  std::string host, path;
  uint16_t port = 0;
  if (!AfxParseURL(url, &type, &host, &path, &port)) {
    prepared_ = 0;
    return 0;
  }
  host_ = Widen(host);
  path_ = Widen(path);
  port_ = port;
  serviceType_ = type;
  prepared_ = 1;
  return 1;
}

int32_t CHLMRService::Start() {
  if (!http_ || worker_.OnThisThread()) return 0;
  http_->Close();
  http_->InitializePostArguments();
  http_->AddPostArgument("action", "zor");
  if (!startEvent_) startEvent_ = std::make_unique<zplat::Event>(true);
  // A worker that cannot start runs no query and sends no record.
  if (!worker_.HasThread()) (void)worker_.Start(startEvent_.get(), &CHLMRService::RunProc, this);
  // Cleared before the event is set: Prepare leaves the flag at 1, and a worker that still saw it
  // would skip the request and report nothing.
  stop_.store(0);
  startEvent_->Set();
  return 1;
}

int32_t CHLMRService::RunProc(void* user, zplat::Event*) {
  static_cast<CHLMRService*>(user)->Run();
  return 0;
}

void CHLMRService::Run() {
  HLMRMaintenanceInfo info{};
  // Stays 1 when the request fails or the final status is not 200; 0 means no connection or an
  // unreadable body.
  int32_t result = 1;
  char path[1024], host[256];
  zplat::Utf16ToUtf8(path_, path, sizeof path);
  zplat::Utf16ToUtf8(host_, host, sizeof host);
  try {
    if (stop_.load() ||
        !http_->Connect(host, port_, nullptr, nullptr,
                        serviceType_ == kServiceHttp ? HTTPC_SCHEME_HTTP : HTTPC_SCHEME_HTTPS, kUserAgent)) {
      result = 0;
    } else {
      SetRequestOptions(http_);
      bool sent = http_->Request(path, 1, nullptr, nullptr);
      bool asked407 = false;
      while (sent && !stop_.load()) {
        const uint32_t code = http_->QueryResult();
        // The first 407 sets the proxy credentials and repeats the request; later ones repeat it
        // only while ErrorDlg returns retry.
        if (code == 407 && !asked407) {
          asked407 = true;
          SetProxyCredentials(http_);
          sent = http_->Request(path, 1, nullptr, nullptr);
          continue;
        }
        if (code == 407) {
          if (http_->ErrorDlg(nullptr, HTTPC_ERROR_PROXY_AUTH_REQUIRED, 6, nullptr) == HTTPC_DLG_RETRY) {
            sent = http_->Request(path, 1, nullptr, nullptr);
            continue;
          }
          break;
        }
        if (code == 200) {
          std::string body;
          if (!ReadAnswer(http_, &body)) {
            result = 0;
          } else {
            zplat::LogByNameA(kLogModule, zplat::EscapeControls(body).c_str(), 128);
            result = CXMLParse::ParseDocument(body.c_str(), static_cast<int32_t>(body.size()),
                                              &CHLMRService::OnDocument, &info, &info.result);
          }
        }
        break;
      }
    }
  } catch (...) {
    // An exception still leads to Close and to a record, so the caller gets an answer.
    result = 1;
  }
  http_->Close();
  if (!stop_.load() && callback_) {
    // Overwrites whatever OnDocument stored there. The record lives on this stack, so its pointer
    // is valid only during the callback.
    info.result = result;
    callback_(HLMR_KIND_MAINTENANCE, &info, user_);
  }
}

// Needs a "zor" root with non-empty code and status; otherwise the result is 2 and the other
// fields stay zero. The remaining elements are optional.
void CHLMRService::OnDocument(XMLElement* doc, void* user) {
  auto* info = static_cast<HLMRMaintenanceInfo*>(user);
  info->result = 3;
  const XMLElement* code = CXMLParse::FindChild(doc, "code");
  const XMLElement* status = CXMLParse::FindChild(doc, "status");
  if (!IEquals(doc->name, "zor") || !code || !code->text || code->text->empty() || !status ||
      !status->text || status->text->empty()) {
    info->result = 2;
    return;
  }
  // Only the low byte is kept, so 257 would be stored as 1.
  info->code = static_cast<uint8_t>(TextToInt(code->Text()) & 0xFF);
  info->status = static_cast<uint8_t>(TextToInt(status->Text()) & 0xFF);
  if (const XMLElement* e = CXMLParse::FindChild(doc, "reason"); e && e->text)
    CopyWide(DecodeText(e->Text()), info->reason, 128);
  // Shared by both times, but read only after a successful conversion, so a bad end time never
  // picks up the start time.
  int64_t t = 0;
  if (const XMLElement* e = CXMLParse::FindChild(doc, "starttime"); e && e->text && PALA_IsoToUnixTime(e->Text(), &t) == 0)
    info->startTime = t;
  if (const XMLElement* e = CXMLParse::FindChild(doc, "endtime"); e && e->text && PALA_IsoToUnixTime(e->Text(), &t) == 0)
    info->endTime = t;
  if (const XMLElement* e = CXMLParse::FindChild(doc, "url"); e && e->text)
    CopyWide(DecodeText(e->Text()), info->url, 1024);
}

}  // namespace helmora
