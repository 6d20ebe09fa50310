// The QUANTIAA_ exports. Nothing thrown inside crosses them.
#include <cstring>
#include <mutex>
#include <string>

#include "platform/export_guard.h"
#include "quantia/cache.h"
#include "quantia/hadoop_http_sender.h"
#include "quantia/log.h"
#include "quantia/profile.h"
#include "quantia/quantia.h"
#include "quantia/records.h"
#include "quantia/sys_info.h"

using quantia::CSysInfo;

namespace {

// Plain functions through which a host program starts and stops the upload sender, sets the
// identity values and queues records. Nearly all work runs inside GuardExport, which gets the
// function's name and a fallback result. The identity setters write one slot of the shared
// CSysInfo; the record exports build a record and put it in the cache under a topic. No record is
// passed to the sender directly: its worker thread picks records up from the cache at its own
// interval. Return values are fixed, so a caller cannot tell success from failure by them.
constexpr char kSource[] = "Quantia_Function";
// The configuration value is read into a buffer of 260 wide characters.
constexpr size_t kConfigValueChars = 259;

// SetIdentity turns the result into a std::string, which must not be built from a null pointer.
const char* LogText(const char* s) { return s ? s : "(null)"; }

// The session identifier is a credential: the log keeps only its length and, for a long one,
// its last four characters.
std::string MaskSecret(const char* s) {
  if (!s) return "(null)";
  const std::string v(s);
  std::string out = "****";
  // Lengths are in bytes: an 11-byte value gives "****(11)", while "abcdefgh1234" gives
  // "****1234(12)".
  if (v.size() >= 12) {
    size_t start = v.size();
    for (int chars = 0; chars < 4 && start > 0;) {
      --start;
      // UTF-8 continuation bytes (10xxxxxx) are not counted, so the cut falls at the start of a
      // character and the log never gets half of one.
      if ((static_cast<unsigned char>(v[start]) & 0xC0) != 0x80) ++chars;
    }
    out += v.substr(start);
  }
  return out + "(" + std::to_string(v.size()) + ")";
}

int SetIdentity(CSysInfo::Slot slot, const char* text, const char* function, const char* format) {
  return zplat::GuardExport(function, 0, [&] {
    // The slot receives the caller's pointer as it is, null included; only the logged text is
    // replaced.
    CSysInfo::Instance().SetSlot(slot, text);
    const std::string shown = slot == CSysInfo::kSessionId ? MaskSecret(text) : LogText(text);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The compiler cannot check a format passed as a parameter, so each caller's format must take
    // an int and then a string, as "[%d:%s]" does.
    QUANTIA_LOG(kSource, function, quantia::kDebug, format, 0, shown.c_str());
#pragma GCC diagnostic pop
    return 0;
  });
}

// Every record export answers -1, whether the record reached the cache or not.
template <typename Build>
int Record(const char* function, const char16_t* topic, Build build, bool wantResult = false) {
  // build() is called inside the guarded lambda, so an exception while building the record is also
  // held back and answered with -1.
  return zplat::GuardExport(function, -1, [&] {
    quantia::CacheRecord(topic, build(), wantResult);
    return -1;
  });
}

}  // namespace

int QUANTIAA_Start(const char* url) {
  return zplat::GuardExport("QUANTIAA_Start", 0, [&] {
    static std::once_flag started;
    // Concurrent first callers wait here until the sender's Start has returned; later calls skip
    // it and only replace the URL. Starting before a URL is set works because the worker counts
    // its first interval from Start, and an empty URL merely ends a cycle with the records still
    // cached.
    std::call_once(started, [] { quantia::CHadoopHttpSender::Instance().Start(); });
    // A null URL still starts the worker, but leaves the current URL alone and does not consult
    // the configuration.
    if (!url) return 0;
    const std::string configured = quantia::ReadConfigValue("QUANTIA", "upload_address", kConfigValueChars);
    // A configured address wins over the caller's. SetURL keeps the previous URL when the new one
    // has 1024 bytes or more.
    quantia::CHadoopHttpSender::Instance().SetURL(configured.empty() ? std::string(url) : configured);
    QUANTIA_LOG(kSource, "QUANTIAA_Start", quantia::kDebug, "Quantia:SetURL[%d:%s]", 0, url);
    return 0;
  });
}

int QUANTIAA_Stop() {
  return zplat::GuardExport("QUANTIAA_Stop", 0, [] {
    // Instance() would create the sender, and set up libcurl, just to stop it.
    if (quantia::CHadoopHttpSender::Exists()) {
      // May block for up to kStopWaitMs (40 seconds) while the worker finishes; afterwards the
      // sender's URL is empty.
      quantia::CHadoopHttpSender::Instance().Stop();
      QUANTIA_LOG(kSource, "QUANTIAA_Stop", quantia::kDebug, "Quantia:Stop");
    }
    return 0;
  });
}

int QUANTIAA_SetSysID(const char* text) {
  return SetIdentity(CSysInfo::kSysId, text, "QUANTIAA_SetSysID", "Quantia:SetSysID[%d:%s]");
}
int QUANTIAA_SetSessionID(const char* text) {
  return SetIdentity(CSysInfo::kSessionId, text, "QUANTIAA_SetSessionID", "Quantia:SetSessionId[%d:%s]");
}
int QUANTIAA_SetUID(const char* text) {
  return SetIdentity(CSysInfo::kUid, text, "QUANTIAA_SetUID", "Quantia:SetUID[%d:%s]");
}
int QUANTIAA_SetCID(const char* text) {
  return SetIdentity(CSysInfo::kCid, text, "QUANTIAA_SetCID", "Quantia:SetCID[%d:%s]");
}
int QUANTIAA_SetClientVersion(const char* text) {
  return SetIdentity(CSysInfo::kClientVersion, text, "QUANTIAA_SetClientVersion",
                     "Quantia:SetClientVersion[%d:%s]");
}
int QUANTIAA_SetClientLang(const char* text) {
  return SetIdentity(CSysInfo::kClientLang, text, "QUANTIAA_SetClientLang", "Quantia:SetClientLang[%d:%s]");
}
int QUANTIAA_SetClientFont(const char* text) {
  return SetIdentity(CSysInfo::kClientFont, text, "QUANTIAA_SetClientFont", "Quantia:SetClientFont[%d:%s]");
}

int QUANTIAA_SysInfo() {
  // Passes true for wantResult, unlike the other record exports, yet the caller still gets -1.
  return Record(
      "QUANTIAA_SysInfo", u"pc.sysinfo", [] { return quantia::BuildSysInfo(); }, true);
}

int QUANTIAA_ErrorLog(const char* error_type, int level, const char* module_name, const char* file_name,
                      const char* method_name, int file_line, const char* scene_id, const char* error_info) {
  // The pointers go on without a null check, as in the other record exports, so null has to be
  // dealt with by the builder.
  return Record("QUANTIAA_ErrorLog", u"pc.errorlog", [&] {
    return quantia::BuildErrorLog(error_type, level, module_name, file_name, method_name, file_line, scene_id,
                                  error_info);
  });
}

int QUANTIAA_UpdateLog(const char* from_version, const char* up_version, const char* up_src,
                       const char* up_type) {
  return Record("QUANTIAA_UpdateLog", u"pc.updatelog",
                [&] { return quantia::BuildUpdateLog(from_version, up_version, up_src, up_type); });
}

int QUANTIAA_CheckLog(const char* location, const char* function, const char* content) {
  return Record("QUANTIAA_CheckLog", u"pc.checklog",
                [&] { return quantia::BuildCheckLog(location, function, content); });
}

int QUANTIAA_RunLog(const char* type, const char* content) {
  // This topic is shared with QUANTIAA_InterfaceLog and QUANTIAA_RunLogEx. The sender skips a
  // refused topic for the rest of its cycle, so one refused body holds back the records of all
  // three until the next.
  return Record("QUANTIAA_RunLog", u"pc.action", [&] { return quantia::BuildRunLog(type, content); });
}

int QUANTIAA_InterfaceLog(const char* type, const char* id, const char* time) {
  return Record("QUANTIAA_InterfaceLog", u"pc.action",
                [&] { return quantia::BuildInterfaceLog(type, id, time); });
}

int QUANTIAA_UserFeedbackLog(const char* type, const char* subject, const char* content) {
  return Record("QUANTIAA_UserFeedbackLog", u"pc.userfeedback",
                [&] { return quantia::BuildUserFeedbackLog(type, subject, content); });
}

int QUANTIAA_RunLogEx(const char* json) {
  return Record("QUANTIAA_RunLogEx", u"pc.action", [&] { return quantia::BuildRunLogEx(json); });
}

// Ignores its argument and records nothing; with nothing that could throw, it needs no guard.
int _QUANTIAA_RunlogWithFileTrans(int32_t) { return 0; }
