// The host's analytics road: Quantia loaded by name from the host's folder, its identity
// texts set, records cached and the upload sender started and stopped as the client does.
#pragma once

#include <string>
#include <vector>

#include "platform/module.h"
#include "quantia/quantia.h"

namespace zerivud {

class QuantiaRoad {
 public:
  QuantiaRoad() = default;
  QuantiaRoad(const QuantiaRoad&) = delete;
  QuantiaRoad& operator=(const QuantiaRoad&) = delete;

  // Loads and binds the module on first use; false (with the reason in *error) when it cannot.
  bool Load(std::string* error);

  // "identity SLOT TEXT": one identity text; false for an unknown slot name.
  bool SetIdentity(const std::string& slot, const std::string& text);
  // The record exports; each returns the export's result.
  int SysInfo();
  int RunLog(const std::string& type, const std::string& content);
  int ErrorLog(const std::string& type, int level, const std::string& module, const std::string& file,
               const std::string& method, int line, const std::string& scene, const std::string& info);
  // "upload URL" starts the sender (the first time) and sets its URL; "upload-stop" stops it.
  int StartUpload(const std::string& url);
  int StopUpload();
  // At quit: a started sender is stopped, so an upload under way ends before the process does.
  void Stop();

 private:
  zplat::ModuleHandle module_ = nullptr;
  bool started_ = false;
  decltype(&QUANTIAA_Start) start_ = nullptr;
  decltype(&QUANTIAA_Stop) stop_ = nullptr;
  decltype(&QUANTIAA_SysInfo) sys_info_ = nullptr;
  decltype(&QUANTIAA_RunLog) run_log_ = nullptr;
  decltype(&QUANTIAA_ErrorLog) error_log_ = nullptr;
  struct Setter {
    const char* slot;
    const char* export_name;
    decltype(&QUANTIAA_SetSysID) fn;
  };
  std::vector<Setter> setters_;
};

}  // namespace zerivud
