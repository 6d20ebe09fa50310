/*
 * Builds the analytics records, each one line of JSON text ended by a newline. A builder fills a
 * Json::Value from its arguments and the slots of the CSysInfo singleton, adds the time stamp and
 * hands the value to WriteJson. The run and interface logs start from ActionHeader and put their
 * entries under payload.logs. BuildRunLogEx also goes through ParseJson and JsonValueToText to
 * turn a caller's JSON object into such entries. Members are written in key order, whatever order
 * a builder sets them in.
 */
#include "quantia/records.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "quantia/hadoop_time.h"
#include "quantia/sys_info.h"

namespace quantia {

namespace {

// Nesting bound for texts from callers and servers, far above anything a record holds.
constexpr int kJsonStackLimit = 256;

// A Json::Value cannot be made from a null char pointer, so optional text arguments pass through
// here and become "".
const char* Str(const char* s) { return s ? s : ""; }

void Common(Json::Value& r) {
  r["os"] = "windows";
  r["app"] = "zerivud_zor";
}

void Stamp(Json::Value& r) {
  // The stamp is the moment the record is built. Format returns a pointer into t's own buffer,
  // which is fine because the Json::Value copies the text before t goes away.
  CHadoopTime t;
  r["stamp"] = t.Format();
}

std::string Slot(CSysInfo::Slot s) { return CSysInfo::Instance().GetSlot(s); }

// Leaves "payload" unset: each caller has to add it before writing the record.
Json::Value ActionHeader(const char* payloadType) {
  CSysInfo& info = CSysInfo::Instance();
  Json::Value r(Json::objectValue);
  r["sys_id"] = info.GetSlot(CSysInfo::kSysId);
  Common(r);
  r["os_version"] = info.OSVersion();
  r["client_version"] = info.GetSlot(CSysInfo::kClientVersion);
  r["device"] = "";
  Stamp(r);
  r["payload_type"] = payloadType;
  return r;
}

}  // namespace

std::string WriteJson(const Json::Value& value) {
  // Built once per thread: setting up a writer for each record would be wasteful, and a writer
  // keeps state while it writes, so threads must not share one.
  thread_local std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    b["commentStyle"] = "None";
    return std::unique_ptr<Json::StreamWriter>(b.newStreamWriter());
  }();
  std::ostringstream out;
  writer->write(value, &out);
  out << '\n';
  return out.str();
}

bool ParseJson(const char* begin, const char* end, Json::Value* out) {
  thread_local std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder b;
    b["allowComments"] = true;
    b["collectComments"] = false;
    b["stackLimit"] = kJsonStackLimit;
    return std::unique_ptr<Json::CharReader>(b.newCharReader());
  }();
  if (!begin || begin == end) return false;
  try {
    // Malformed text makes parse return false, but nesting beyond the stack limit makes it throw;
    // the catch turns both into the same false.
    return reader->parse(begin, end, out, nullptr);
  } catch (const std::exception&) {
    return false;
  }
}

std::string FixedText(double d, int decimals) {
  // As printf's "%.*f" writes it in the C locale: whatever locale the client runs in, a record
  // always has a decimal point.
  if (std::isnan(d)) return std::signbit(d) ? "-nan" : "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[400];  // the largest double has 309 digits before the point
  // to_chars writes no terminating zero, so the string ends at r.ptr. With 6 decimals the longest
  // text is 1 + 309 + 1 + 6 = 317 characters; a count of decimals that overflows the buffer gives
  // "".
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, decimals);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

std::string JsonValueToText(const Json::Value& v) {
  char buf[64];
  switch (v.type()) {
    case Json::intValue:
      // Integers are narrowed to 32 bits and printed as signed, here and in the unsigned case:
      // 4294967295 comes out as "-1".
      std::snprintf(buf, sizeof buf, "%d", static_cast<int32_t>(v.asLargestInt()));
      return buf;
    case Json::uintValue:
      std::snprintf(buf, sizeof buf, "%d", static_cast<int32_t>(v.asLargestUInt()));
      return buf;
    case Json::realValue:
      return FixedText(v.asDouble(), 6);
    case Json::stringValue:
      return v.asString();
    case Json::booleanValue:
      return v.asBool() ? "1" : "0";
    // Null, arrays and objects have no text form here and give "".
    default:
      return {};
  }
}

std::string BuildSysInfo() {
  CSysInfo& info = CSysInfo::Instance();
  Json::Value r(Json::objectValue);
  r["sys_id"] = info.GetSlot(CSysInfo::kSysId);
  Common(r);
  r["os_version"] = info.OSVersion();
  r["client_version"] = info.GetSlot(CSysInfo::kClientVersion);
  r["client_lang"] = info.GetSlot(CSysInfo::kClientLang);
  r["client_font"] = info.GetSlot(CSysInfo::kClientFont);
  r["cpu"] = info.CpuName();
  r["os_memory"] = info.MemorySize();
  r["network_adapter"] = info.NetworkAdapter();
  r["resolution"] = info.Resolution();
  // Stored as text, not as a JSON boolean; a result other than 1 counts as "0".
  r["enable_uac"] = CSysInfo::IsUacEnabled() == 1 ? "1" : "0";
  Stamp(r);
  return WriteJson(r);
}

std::string BuildErrorLog(const char* error_type, int level, const char* module_name,
                          const char* file_name, const char* method_name, int file_line,
                          const char* scene_id, const char* error_info) {
  CSysInfo& info = CSysInfo::Instance();
  Json::Value r(Json::objectValue);
  r["sys_id"] = info.GetSlot(CSysInfo::kSysId);
  r["session_id"] = info.GetSlot(CSysInfo::kSessionId);
  r["uid"] = info.GetSlot(CSysInfo::kUid);
  r["cid"] = info.GetSlot(CSysInfo::kCid);
  r["client_version"] = info.GetSlot(CSysInfo::kClientVersion);
  Common(r);
  r["os_version"] = info.OSVersion();
  r["error_type"] = Str(error_type);
  // The level and the line number stay JSON numbers, unlike the text fields around them.
  r["level"] = level;
  r["module_name"] = Str(module_name);
  r["file_name"] = Str(file_name);
  r["method_name"] = Str(method_name);
  r["file_line"] = file_line;
  r["scene_id"] = Str(scene_id);
  r["error_info"] = Str(error_info);
  Stamp(r);
  return WriteJson(r);
}

std::string BuildUpdateLog(const char* from_version, const char* up_version, const char* up_src,
                           const char* up_type) {
  CSysInfo& info = CSysInfo::Instance();
  Json::Value r(Json::objectValue);
  r["sys_id"] = info.GetSlot(CSysInfo::kSysId);
  r["uid"] = info.GetSlot(CSysInfo::kUid);
  r["cid"] = info.GetSlot(CSysInfo::kCid);
  Common(r);
  r["os_version"] = info.OSVersion();
  r["from_version"] = Str(from_version);
  r["up_version"] = Str(up_version);
  r["up_src"] = Str(up_src);
  r["up_type"] = Str(up_type);
  Stamp(r);
  return WriteJson(r);
}

std::string BuildCheckLog(const char* location, const char* function, const char* content) {
  Json::Value r(Json::objectValue);
  r["sys_id"] = Slot(CSysInfo::kSysId);
  r["session_id"] = Slot(CSysInfo::kSessionId);
  r["uid"] = Slot(CSysInfo::kUid);
  r["cid"] = Slot(CSysInfo::kCid);
  r["client_version"] = Slot(CSysInfo::kClientVersion);
  Common(r);
  r["location"] = Str(location);
  r["function"] = Str(function);
  r["content"] = Str(content);
  Stamp(r);
  return WriteJson(r);
}

// Carries only sys_id and client_version from the slots; session_id, uid and cid are left out.
std::string BuildUserFeedbackLog(const char* type, const char* subject, const char* content) {
  Json::Value r(Json::objectValue);
  r["sys_id"] = Slot(CSysInfo::kSysId);
  r["client_version"] = Slot(CSysInfo::kClientVersion);
  Common(r);
  r["type"] = Str(type);
  r["subject"] = Str(subject);
  r["content"] = Str(content);
  Stamp(r);
  return WriteJson(r);
}

std::string BuildRunLog(const char* type, const char* content) {
  Json::Value r = ActionHeader("run_log");
  Json::Value entry(Json::objectValue);
  entry["content"] = Str(content);
  entry["type"] = Str(type);
  // Indexing a missing member creates it as null, and the next step turns it into an object or
  // array, giving "payload":{"logs":[entry]} without setting either up first.
  r["payload"]["logs"].append(entry);
  return WriteJson(r);
}

std::string BuildInterfaceLog(const char* type, const char* id, const char* time) {
  Json::Value r = ActionHeader("interface_log");
  Json::Value entry(Json::objectValue);
  entry["id"] = Str(id);
  // The caller's own text, unchanged; it is separate from the header's stamp.
  entry["time"] = Str(time);
  entry["type"] = Str(type);
  r["payload"]["logs"].append(entry);
  return WriteJson(r);
}

std::string BuildRunLogEx(const char* json) {
  Json::Value r = ActionHeader("run_log");
  Json::Value parsed;
  // Set first so that the key is present whatever follows: null, malformed, non-object or empty
  // input still yields a record, with "payload":null.
  r["payload"] = Json::Value(Json::nullValue);
  if (json && ParseJson(json, json + std::strlen(json), &parsed) && parsed.isObject() && !parsed.empty()) {
    // Member names come back in byte order, which is the order of the entries.
    Json::Value logs(Json::arrayValue);
    // For example {"b":true,"a":1.5} gives two entries: type "a" with content "1.500000", then
    // type "b" with content "1".
    for (const std::string& name : parsed.getMemberNames()) {
      Json::Value entry(Json::objectValue);
      entry["type"] = name;
      entry["content"] = JsonValueToText(parsed[name]);
      logs.append(entry);
    }
    r["payload"]["logs"] = logs;
  }
  return WriteJson(r);
}

}  // namespace quantia
