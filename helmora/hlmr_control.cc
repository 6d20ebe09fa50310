/*
 * Asks control servers in turn for the servers assigned to a name, and hands the XML answer to a
 * callback as a flat record. Load must come first: it ends an earlier query, stores the callback
 * and fills the server list. Start then builds the request arguments and wakes a worker thread,
 * which passes through Run, Attempt and RequestOnce, while OnDocument turns the answer into the
 * record. The callback runs on that worker, for progress and for the final record. Stopping relies
 * on a shared flag that the worker checks between steps, together with an abort of the HTTP
 * client.
 */
#include "helmora/hlmr_control.h"

#include <cstdlib>
#include <cstring>

#include "address.h"
#include "corelet.h"
#include "helmora/common.h"
#include "helmora/xml_parse.h"
#include "option.h"
#include "platform/log_text.h"
#include "platform/logbind.h"
#include "platform/profile.h"
#include "platform/utf.h"

namespace helmora {
namespace {

constexpr const char* kLogModule = "ZORLocation";
constexpr const char16_t* kLogModuleW = u"ZORLocation";
// Has no leading slash because AddServer makes sure the path before it ends in one.
constexpr const char* kLoginPath = "client/zor/login";
// Only the first servers of the list are asked.
constexpr size_t kMaxServersTried = 2;
// Both limits count UTF-8 bytes. The login path takes 16 of the 127, which leaves 111 for the
// server's own path with its slashes.
constexpr size_t kMaxHostBytes = 511, kMaxPathBytes = 127;
// At most 1023 characters of the override list are read.
constexpr size_t kMaxOverrideChars = 1023;

// Stages of a progress record.
enum : int32_t { kStageConnecting = 1, kStageRequesting = 2, kStageFailed = 3, kStageAnswered = 4 };

// ASCII characters not listed here go into the request unchanged. The percent sign has to be
// listed, or a literal "%41" in a name would read as an escape.
bool IsReserved(char16_t c) {
  switch (c) {
    case u'"': case u'<': case u'>': case u'%': case u'\\': case u'^': case u'[': case u']':
    case u'`': case u'+': case u'$': case u',': case u'@': case u':': case u';': case u'/':
    case u'!': case u'#': case u'?': case u'=': case u'&': case u' ':
      return true;
    default:
      return false;
  }
}

void PutEscaped(std::string& out, uint32_t byte) {
  static const char* kHex = "0123456789ABCDEF";
  out += '%';
  out += kHex[(byte >> 4) & 15];
  out += kHex[byte & 15];
}

}  // namespace

// The location record with the storage its pointers point into.
struct CHLMRControl::Record {
  HLMRLocationResult result{};
  std::vector<HLMRServerEntry> servers;
  std::vector<HLMRDnsEntry> dns;
  std::u16string locator;
  bool hasLocator = false;

  // Empties the lists and the locator but leaves result.status as it is; only a new Record starts
  // with a zero status.
  void Clear() {
    servers.clear();
    dns.clear();
    locator.clear();
    hasLocator = false;
    Fix();
  }
  // Points the record at its storage; called before the record is handed out.
  HLMRLocationResult* Fix() {
    // The pointers are taken afresh each time because growing a vector or moving the record can
    // move the storage; a short locator even lives inside the string object. Empty lists are given
    // as null with count 0.
    result.servers = servers.empty() ? nullptr : servers.data();
    result.serverCount = static_cast<int32_t>(servers.size());
    result.dns = dns.empty() ? nullptr : dns.data();
    result.dnsCount = static_cast<int32_t>(dns.size());
    result.locator = hasLocator ? locator.data() : nullptr;
    return &result;
  }
};

namespace {

// Appends one entry per "item" child, also when attributes are missing: the fields concerned then
// stay zero or empty. A null list adds nothing.
void AddItems(const XMLElement* list, const char* word, std::vector<HLMRServerEntry>& out) {
  if (!list) return;
  for (const auto& item : list->children) {
    if (!IEquals(item->name, "item")) continue;
    HLMRServerEntry e{};
    if (const char* host = CXMLParse::FindAttribute(item.get(), "host")) CopyWide(DecodeText(host), e.host, 128);
    if (const char* port = CXMLParse::FindAttribute(item.get(), "port")) {
      const int32_t p = TextToInt(port);
      // A port of 70000 becomes 0, where a plain cast would have made it 4464.
      e.port = p >= 0 && p <= 65535 ? static_cast<uint16_t>(p) : 0;  // no wrapped ports
    }
    const char* proto = CXMLParse::FindAttribute(item.get(), "proto");
    const char* type = CXMLParse::FindAttribute(item.get(), "type");
    // A "zor-server" item needs only its protocol to get a type, whereas a "service" item needs
    // both protocol and type.
    if (std::strcmp(word, "zor-server") == 0) {
      if (proto) e.type = CHLMRControl::GetServiceKind(word, DecodeText(proto).c_str(), nullptr);
    } else if (proto && type) {
      e.type = CHLMRControl::GetServiceKind(word, DecodeText(proto).c_str(), DecodeText(type).c_str());
    }
    out.push_back(e);
  }
}

}  // namespace

// Matching ignores ASCII case, null arguments count as empty text, and any combination not listed
// gives 0. The element name decides which protocols are considered: "tcp" alone is 1 for
// "zor-server", but "service" also needs "med-relay" and gives 6.
int32_t CHLMRControl::GetServiceKind(const char* element, const char16_t* proto, const char16_t* type) {
  const std::string e = element ? element : "";
  const std::string p = proto ? Narrow(zplat::U16View(proto)) : "";
  const std::string t = type ? Narrow(zplat::U16View(type)) : "";
  if (IEquals(e, "zor-server")) {
    if (IEquals(p, "tcp")) return 1;
    if (IEquals(p, "http")) return 2;
    if (IEquals(p, "https")) return 3;
  } else if (IEquals(e, "service")) {
    if (IEquals(p, "udp") && IEquals(t, "med-addr")) return 4;
    if (IEquals(p, "udp") && IEquals(t, "med-relay")) return 5;
    if (IEquals(p, "tcp") && IEquals(t, "med-relay")) return 6;
  }
  return 0;
}

// Converts UTF-16 to UTF-8 and escapes every byte of a non-ASCII character. U+20AC takes the
// three-byte branch and becomes "%E2%82%AC". The result comes from malloc, so the caller must
// release it with free; null means null input or no memory.
char* CHLMRControl::UrlEncode(const char16_t* text) {
  if (!text) return nullptr;
  std::string out;
  for (size_t i = 0; text[i]; ++i) {
    uint32_t c = text[i];
    if (c < 0x80) {
      if (IsReserved(static_cast<char16_t>(c))) PutEscaped(out, c);
      else out += static_cast<char>(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
      // Looking one unit ahead stays inside the text, since at worst it reads the terminating
      // zero, which is no low surrogate.
      const uint32_t next = text[i + 1];
      if (c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
        // For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600, written below as F0 9F 98 80.
        c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);  // one code point, four bytes
        ++i;
      } else {
        c = 0xFFFD;  // a lone surrogate is not text
      }
    }
    if (c < 0x800) {
      PutEscaped(out, 0xC0 | (c >> 6));
    } else if (c < 0x10000) {
      PutEscaped(out, 0xE0 | (c >> 12));
      PutEscaped(out, 0x80 | ((c >> 6) & 0x3F));
    } else {
      PutEscaped(out, 0xF0 | (c >> 18));
      PutEscaped(out, 0x80 | ((c >> 12) & 0x3F));
      PutEscaped(out, 0x80 | ((c >> 6) & 0x3F));
    }
    // The last six bits end every multi-byte form, so the branches above write only the bytes
    // before them.
    PutEscaped(out, 0x80 | (c & 0x3F));
  }
  char* result = static_cast<char*>(std::malloc(out.size() + 1));
  if (result) std::memcpy(result, out.c_str(), out.size() + 1);
  return result;
}

CHLMRControl::CHLMRControl() = default;

CHLMRControl::~CHLMRControl() {
  RequestStop();
  // The manager deletes a query only once its worker ended; the wait is the last resort that
  // keeps everything alive for a worker that is still inside a callback.
  if (!worker_.OnThisThread()) {
    while (!worker_.Stop(kDestroyWaitMs)) {
    }
  }
  if (http_) HTTPC_CW3Client::FreeInstance(http_);
}

// Ends the worker but keeps the server list and the HTTP client, which are left to the destructor
// or a later Reset. False means the worker is still running and the object has to stay alive.
bool CHLMRControl::Collect(uint32_t timeoutMs) {
  RequestStop();
  return worker_.Stop(timeoutMs);
}

void CHLMRControl::RequestStop() {
  // The flag goes up before the abort, so a worker whose transfer breaks off finds it already set
  // and doesn't move on to another server.
  stop_.store(1);
  if (http_) http_->Abort();
}

// The worker has to be gone before anything is released, because Run uses the server list and the
// HTTP client without a lock.
void CHLMRControl::Reset() {
  RequestStop();
  // On the worker itself, or with a worker still inside a callback, the owner finishes it later.
  if (!worker_.Stop(kStopWaitMs)) return;
  startEvent_.reset();
  servers_.clear();
  if (http_) HTTPC_CW3Client::FreeInstance(http_);
  http_ = nullptr;
}

void CHLMRControl::Stop() { Reset(); }

bool CHLMRControl::AddServer(const std::string& url) {
  int32_t type = 0;
  std::string host, path;
  uint16_t port = 0;
  if (!AfxParseURL(url, &type, &host, &path, &port)) return false;
  // A path of "/a" becomes "/a/client/zor/login", and an empty one "/client/zor/login".
  if (path.empty() || path.back() != '/') path += '/';
  path += kLoginPath;
  if (host.size() > kMaxHostBytes || path.size() > kMaxPathBytes) return false;  // never cut
  auto info = std::make_unique<HLMRControlInfo>();
  info->host = host;
  info->path = path;
  info->port = port;
  info->serviceType = type;
  servers_.push_back(std::move(info));
  return true;
}

// Returns 1 even when no usable server was found; Run then has nothing to ask and reports a record
// with status 1.
int32_t CHLMRControl::Load(HLMRCallback callback, void* user) {
  Reset();
  // Reset may have given up on a busy worker, which would still be using the callback and the list
  // changed below.
  if (!worker_.Ended() || worker_.OnThisThread()) return 0;
  callback_ = callback;
  user_ = user;
  std::string list = zplat::GetProfileString(OverrideIniPath(), "SERVER", "main_control");
  const std::u16string wide = Widen(list);
  if (wide.size() > kMaxOverrideChars) list = Narrow(std::u16string_view(wide).substr(0, kMaxOverrideChars));
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string piece = list.substr(start, comma - start);
    const size_t b = piece.find_first_not_of(" \t\r\n");
    const size_t e = piece.find_last_not_of(" \t\r\n");
    // A piece that is not a usable address is skipped.
    if (b != std::string::npos) (void)AddServer("http://" + piece.substr(b, e - b + 1) + "/");
    start = comma + 1;
  }
  // The address service is consulted only when the override list gave no usable server, so one
  // good override entry replaces it entirely.
  if (servers_.empty()) {
    ADDRS_HttpServiceInfo* infos = nullptr;
    int32_t count = 0;
    ADDRA_GetHttpServiceUrls(u"control", &infos, &count);
    if (!infos || count <= 0) {
      zplat::LogByNameA(kLogModule, "No location service info", 2);
    } else {
      for (int32_t i = 0; i < count; ++i) {
        infos[i].url[1023] = 0;
        (void)AddServer(Narrow(zplat::U16View(infos[i].url)));  // an unusable URL is skipped
      }
    }
    if (infos) PALA_FreeMemory(infos);
  }
  return 1;
}

// Needs a callback from Load, which lets the worker call it without checking. A result of 1 means
// the query was set up, not that it succeeded; the outcome arrives through the callback.
int32_t CHLMRControl::Start(const char16_t* name, const char16_t* locator) {
  if (!name || !*name || !callback_ || worker_.OnThisThread()) return 0;
  if (!http_ && !(http_ = HTTPC_CW3Client::NewInstance())) return 0;
  // The flag stays raised while the request is being built and is lowered just before the event is
  // signalled, since Run gives up at once if it finds it set.
  stop_.store(1);
  http_->Close();
  http_->InitializePostArguments();
  http_->AddPostArgument("action", "location");
  http_->AddPostArgument("client", "windows");
  http_->AddPostArgument("type", "user");
  if (locator && *locator) {
    std::unique_ptr<char, decltype(&std::free)> v(UrlEncode(locator), &std::free);
    if (!v) return 0;
    http_->AddPostArgument("locator", v.get());
  }
  std::unique_ptr<char, decltype(&std::free)> n(UrlEncode(name), &std::free);
  if (!n) return 0;
  http_->AddPostArgument("name", n.get());
  if (!startEvent_) startEvent_ = std::make_unique<zplat::Event>(true);
  // A worker that cannot start runs no query and sends no record.
  if (!worker_.HasThread()) (void)worker_.Start(startEvent_.get(), &CHLMRControl::RunProc, this);
  stop_.store(0);
  startEvent_->Set();
  return 1;
}

int32_t CHLMRControl::RunProc(void* user, zplat::Event*) {
  static_cast<CHLMRControl*>(user)->Run();
  // Zero makes the event thread leave its loop, so each thread serves a single query.
  return 0;
}

// The result pointer is set only for an answered stage and points into the worker's Record, which
// is reused and then destroyed. A callback that needs the data later has to copy it.
void CHLMRControl::Report(HLMRProgress& progress, int32_t stage, Record* record) {
  progress.stage = stage;
  progress.result = stage == kStageAnswered && record ? record->Fix() : nullptr;
  callback_(HLMR_KIND_PROGRESS, &progress, user_);
}

void CHLMRControl::Run() {
  Record record;  // released on every way out
  // Servers beyond the first two are never contacted, even when both of those fail.
  const size_t n = std::min(servers_.size(), kMaxServersTried);
  for (size_t i = 0; i < n; ++i) {
    if (stop_.load()) return;
    HLMRControlInfo& server = *servers_[i];
    // The state is 1 while a server is being asked, 2 once it has answered and 3 when it failed.
    server.state.store(1);
    record = Record();
    const std::u16string host = Widen(server.host);
    if (!Attempt(server, record)) {
      zplat::LogByNameW(kLogModuleW, (u"通过总控 " + host + u" 分配地址失败").c_str(), 1);
      record.Clear();
      server.state.store(3);
      continue;
    }
    const std::u16string first = record.servers.empty() ? std::u16string() : std::u16string(record.servers[0].host);
    zplat::LogByNameW(kLogModuleW, (u"通过总控 " + host + u" 分配地址成功: " + first).c_str(), 1);
    server.state.store(2);
    // The answered record has already been delivered once with the last progress report; this is
    // the final one. After a stop neither this nor the failure record below is sent.
    if (!stop_.load()) callback_(HLMR_KIND_LOCATION, record.Fix(), user_);
    return;
  }
  if (!stop_.load()) {
    Record failed;
    failed.result.status = 1;
    callback_(HLMR_KIND_LOCATION, failed.Fix(), user_);
  }
}

CHLMRControl::Outcome CHLMRControl::RequestOnce(const HLMRControlInfo& server, const std::string& host,
                                                int32_t scheme, int32_t status, HLMRProgress& progress,
                                                Record& record) {
  Outcome out;
  out.status = status;  // an HTTP error keeps the status of the try before
  Report(progress, kStageConnecting, nullptr);
  try {
    if (!http_->Connect(host.c_str(), server.port, nullptr, nullptr, scheme, kUserAgent)) {
      // Status 0 without a 200 is one of the two results for which NextSubstitute allows another
      // address.
      out.status = 0;
      out.stage = kStageFailed;
      return out;
    }
    SetRequestOptions(http_);
    Report(progress, kStageRequesting, nullptr);
    bool sent = http_->Request(server.path.c_str(), 1, nullptr, nullptr);
    bool asked407 = false;
    for (;;) {
      if (!sent || stop_.load()) {
        out.status = 1;
        out.stage = kStageFailed;
        return out;
      }
      const uint32_t code = http_->QueryResult();
      // The first 407 is met with the configured credentials. A further one opens the client's
      // error dialog, and the request is repeated for as long as that returns retry.
      if (code == 407 && !asked407) {
        asked407 = true;
        SetProxyCredentials(http_);
        sent = http_->Request(server.path.c_str(), 1, nullptr, nullptr);
        continue;
      }
      if (code == 407) {
        if (http_->ErrorDlg(nullptr, HTTPC_ERROR_PROXY_AUTH_REQUIRED, 6, nullptr) == HTTPC_DLG_RETRY) {
          sent = http_->Request(server.path.c_str(), 1, nullptr, nullptr);
          continue;
        }
        out.status = 1;
        // Giving up at the proxy dialog reports the requesting stage instead of the failed one;
        // Attempt still counts it as no answer.
        out.stage = kStageRequesting;
        return out;
      }
      if (code != 200) {
        progress.httpStatus = static_cast<int32_t>(code);
        out.stage = kStageFailed;
        return out;
      }
      // Set before the body is read, so an unreadable or unparsable answer doesn't lead to a try
      // at a substitute address.
      out.got200 = true;
      std::string body;
      if (!ReadAnswer(http_, &body)) {
        out.status = 1;
        out.stage = kStageFailed;
        return out;
      }
      zplat::LogByNameA(kLogModule, zplat::EscapeControls(body).c_str(), 128);
      // Clearing first keeps entries of an earlier try out of this answer. OnDocument fills the
      // record and may set the same status field that the parser is given.
      record.Clear();
      CXMLParse::ParseDocument(body.c_str(), static_cast<int32_t>(body.size()), &CHLMRControl::OnDocument,
                               &record, &record.result.status);
      out.status = record.result.status;
      // Anything but status 2 counts as answered, including error codes sent by the server, so Run
      // doesn't ask the next server in that case.
      out.stage = out.status != 2 ? kStageAnswered : kStageFailed;
      return out;
    }
  } catch (...) {
    out.status = 1;
    out.stage = kStageFailed;
    return out;
  }
}

std::string CHLMRControl::NextSubstitute(const HLMRControlInfo& server, const std::string& hostInUse,
                                         const Outcome& last, bool substituted) {
  // One substitute address per attempt, only after a failure without an answer, and only one
  // that differs from the host in use.
  if ((last.status != 0 && last.status != 1) || last.got200 || substituted ||
      !PALA_CheckIPAddr(hostInUse.c_str())) {
    return {};
  }
  char16_t mapped[128] = {};
  // The lookup uses the server's own host, not the one in use. With no mapping the buffer stays
  // empty, which also ends the tries.
  ADDRA_GetMappedHost(Widen(server.host).c_str(), mapped, 128);
  std::string sub = Narrow(zplat::U16View(mapped));
  return sub != hostInUse ? sub : std::string();
}

bool CHLMRControl::Attempt(HLMRControlInfo& server, Record& record) {
  HLMRProgress progress{};
  CopyWide(Widen(server.host), progress.host, 512);
  std::string hostInUse = server.host;
  bool substituted = false;
  // A mapping used from the start counts as the substitute, so its failure brings no second
  // address.
  if (ADDRA_HostMapEnabled() && PALA_CheckIPAddr(hostInUse.c_str())) {
    char16_t mapped[128] = {};
    ADDRA_GetMappedHost(Widen(server.host).c_str(), mapped, 128);
    if (mapped[0]) {
      hostInUse = Narrow(zplat::U16View(mapped));
      substituted = true;
    }
  }
  char16_t proxy[512];
  int32_t autoDetect = 0, useProxy = 0;
  if (PALA_GetIEProxyInfo(proxy, 512, &autoDetect, &useProxy) == 0) progress.browserProxy = useProxy != 0;
  const int32_t scheme = server.serviceType == kServiceHttp ? HTTPC_SCHEME_HTTP : HTTPC_SCHEME_HTTPS;
  Outcome last;
  // Runs at most twice: the second pass has substituted set, for which NextSubstitute returns
  // nothing.
  for (;;) {
    if (stop_.load()) return false;
    last = RequestOnce(server, hostInUse, scheme, last.status, progress, record);
    http_->Close();
    const std::string sub = NextSubstitute(server, hostInUse, last, substituted);
    if (sub.empty()) break;
    Report(progress, last.stage, nullptr);  // the failed try, before the substitute's
    hostInUse = sub;
    CopyWide(Widen(sub), progress.host, 512);
    // The HTTP error of the first host must not appear in the reports about its substitute.
    progress.httpStatus = 0;
    substituted = true;
  }
  if (stop_.load()) return false;  // a stopped query reports nothing more
  record.result.status = last.status;
  // The mapping is confirmed only after a server was really reached through it and gave an answer.
  if (substituted && last.stage == kStageAnswered) ADDRA_ConfirmMappedHost(1);
  Report(progress, last.stage, &record);
  return last.stage == kStageAnswered;
}

// Everything kept is copied into the record, so nothing points into the document afterwards. With
// another root element or without a code, the record and its status stay untouched.
void CHLMRControl::OnDocument(XMLElement* doc, void* user) {
  auto* record = static_cast<Record*>(user);
  if (!IEquals(doc->name, "location") && !IEquals(doc->name, "result")) return;
  const XMLElement* codeElement = CXMLParse::FindChild(doc, "code");
  if (!codeElement || !codeElement->text || codeElement->text->empty()) return;
  const int32_t code = TextToInt(codeElement->Text());
  // An "info" element stands for a single server of type 1 whose text is the host and whose port
  // stays 0; the server lists and the locator are then not read.
  if (const XMLElement* info = CXMLParse::FindChild(doc, "info")) {
    HLMRServerEntry e{};
    e.type = 1;
    CopyWide(DecodeText(info->Text()), e.host, 128);
    record->servers.push_back(e);
  } else {
    AddItems(CXMLParse::FindChild(doc, "zor-server"), "zor-server", record->servers);
    AddItems(CXMLParse::FindChild(doc, "service"), "service", record->servers);
    if (const XMLElement* locator = CXMLParse::FindChild(doc, "locator"); locator && locator->text) {
      record->locator = DecodeText(locator->Text());
      // Kept apart from the text so that a locator that decodes to nothing is handed out as an
      // empty string, not as null.
      record->hasLocator = true;
    }
  }
  if (const XMLElement* dns = CXMLParse::FindChild(doc, "dns")) {
    for (const auto& item : dns->children) {
      if (!IEquals(item->name, "item")) continue;
      HLMRDnsEntry d{};
      if (const char* domain = CXMLParse::FindAttribute(item.get(), "domain")) CopyWide(DecodeText(domain), d.domain, 512);
      if (const char* ip = CXMLParse::FindAttribute(item.get(), "ip")) CopyWide(DecodeText(ip), d.ip, 64);
      record->dns.push_back(d);
    }
  }
  // Codes 0 to 8 become 3 to 11, which keeps them clear of the statuses 0 to 2 used for failures.
  // Any other code becomes 4, the same as code 1.
  record->result.status = code >= 0 && code <= 8 ? code + 3 : 4;
}

}  // namespace helmora
