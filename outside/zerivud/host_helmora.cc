#include "outside/zerivud/host_helmora.h"

#include <chrono>
#include <cstdio>

#include "outside/zerivud/host_text.h"
#include "platform/utf.h"

namespace zerivud {

namespace {

// A query ends in one record after at most two control servers with 30-second transfers and a
// maintenance query after them; past this the host answers that nothing came.
constexpr auto kFinalRecordBound = std::chrono::seconds(150);

std::string Narrow(const char16_t* s) { return zplat::Utf16ToUtf8(zplat::U16View(s)); }

std::string LocationFields(const HLMRLocationResult& r) {
  std::string out = "record=location status=" + std::to_string(r.status) + " servers=";
  for (int32_t i = 0; i < r.serverCount; ++i) {
    const HLMRServerEntry& e = r.servers[i];
    out += (i ? "," : "") + std::to_string(e.type) + "@" + FieldText(Narrow(e.host)) + ":" +
           std::to_string(e.port);
  }
  out += " dns=";
  for (int32_t i = 0; i < r.dnsCount; ++i)
    out += (i ? "," : "") + FieldText(Narrow(r.dns[i].domain)) + "@" + FieldText(Narrow(r.dns[i].ip));
  out += " locator=" + (r.locator ? FieldText(Narrow(r.locator)) : std::string());
  return out;
}

std::string MaintenanceFields(const HLMRMaintenanceInfo& m) {
  return "record=maintenance result=" + std::to_string(m.result) + " code=" + std::to_string(m.code) +
         " status=" + std::to_string(m.status) + " start=" + std::to_string(m.startTime) +
         " end=" + std::to_string(m.endTime) + " url=" + FieldText(Narrow(m.url)) +
         " reason=" + FieldText(Narrow(m.reason));
}

}  // namespace

HelmoraRoad::~HelmoraRoad() { Stop(); }

bool HelmoraRoad::Load(std::string* error) {
  if (module_ != nullptr) return true;
  zplat::ModuleHandle m = zplat::LoadModule("Helmora.dll", error);
  if (m == nullptr) return false;
  query_control_ = reinterpret_cast<decltype(query_control_)>(zplat::GetProc(m, "HLMRA_QueryControl"));
  stop_query_control_ =
      reinterpret_cast<decltype(stop_query_control_)>(zplat::GetProc(m, "HLMRA_StopQueryControl"));
  query_service_ = reinterpret_cast<decltype(query_service_)>(zplat::GetProc(m, "HLMRA_QueryService"));
  if (query_control_ == nullptr || stop_query_control_ == nullptr || query_service_ == nullptr) {
    *error = "Helmora lacks one of its exports";
    zplat::FreeModule(m);
    return false;
  }
  module_ = m;
  return true;
}

void HelmoraRoad::Stop() {
  // The module stays loaded: its workers may still be finishing when the process ends.
  if (stop_query_control_ != nullptr) stop_query_control_();
}

void HelmoraRoad::Callback(int32_t kind, const void* record, void* user) {
  static_cast<HelmoraRoad*>(user)->OnRecord(kind, record);
}

void HelmoraRoad::OnRecord(int32_t kind, const void* record) {
  // The record is the module's and valid only now: everything is copied into text here.
  zplat::MutexLock lk(&mu_);
  if (kind == HLMR_KIND_PROGRESS && record != nullptr) {
    const auto* p = static_cast<const HLMRProgress*>(record);
    const std::string host = Narrow(p->host);
    // A new attempt starts with "connecting"; the later stages report on the same host.
    if (p->stage == 1 &&
        (attempts_.empty() || attempts_.back().host != host || attempts_.back().outcome != "connecting"))
      attempts_.push_back({host, "connecting"});
    if (attempts_.empty()) attempts_.push_back({host, ""});
    Attempt& a = attempts_.back();
    a.host = host;
    switch (p->stage) {
      case 1:
        a.outcome = "connecting";
        break;
      case 2:
        a.outcome = "requesting";
        break;
      case 3:
        a.outcome = p->httpStatus != 0 ? "http" + std::to_string(p->httpStatus) : "failed";
        break;
      case 4:
        a.outcome = "answered";
        break;
      default:
        a.outcome = "stage" + std::to_string(p->stage);
        break;
    }
  } else if (kind == HLMR_KIND_LOCATION) {
    final_ = record != nullptr ? LocationFields(*static_cast<const HLMRLocationResult*>(record))
                               : "record=location status=none";
  } else if (kind == HLMR_KIND_MAINTENANCE) {
    final_ = record != nullptr ? MaintenanceFields(*static_cast<const HLMRMaintenanceInfo*>(record))
                               : "record=maintenance result=none";
  }
  cv_.SignalAll();
}

std::string HelmoraRoad::WaitForFinal() {
  zplat::MutexLock lk(&mu_);
  const auto deadline = std::chrono::steady_clock::now() + kFinalRecordBound;
  while (final_.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    cv_.WaitFor(left);
  }
  std::string tried = "attempts=";
  for (size_t i = 0; i < attempts_.size(); ++i)
    tried += (i ? "," : "") + FieldText(attempts_[i].host) + ":" + attempts_[i].outcome;
  return final_.empty() ? "record=none " + tried : final_ + " " + tried;
}

std::string HelmoraRoad::Locate(const std::string& name, const std::string& locator) {
  {
    zplat::MutexLock lk(&mu_);
    attempts_.clear();
    final_.clear();
  }
  const std::u16string wname = zplat::Utf8ToUtf16(name), wlocator = zplat::Utf8ToUtf16(locator);
  // As the client asks: with the maintenance fallback for when no control server answers.
  const int32_t rc = query_control_(wname.c_str(), &HelmoraRoad::Callback, this, 1,
                                    locator.empty() ? nullptr : wlocator.c_str());
  if (rc != 0) return "rc=" + std::to_string(rc);
  return "rc=0 " + WaitForFinal();
}

std::string HelmoraRoad::Maintenance() {
  {
    zplat::MutexLock lk(&mu_);
    attempts_.clear();
    final_.clear();
  }
  const int32_t rc = query_service_(&HelmoraRoad::Callback, this);
  if (rc != 0) return "rc=" + std::to_string(rc);
  return "rc=0 " + WaitForFinal();
}

}  // namespace zerivud
