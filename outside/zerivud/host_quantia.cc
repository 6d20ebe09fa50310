#include "outside/zerivud/host_quantia.h"

namespace zerivud {

namespace {

template <typename Fn>
bool Bind(zplat::ModuleHandle m, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(zplat::GetProc(m, name));
  return fn != nullptr;
}

}  // namespace

bool QuantiaRoad::Load(std::string* error) {
  if (module_ != nullptr) return true;
  zplat::ModuleHandle m = zplat::LoadModule("Quantia.dll", error);
  if (m == nullptr) return false;
  setters_ = {{"sys_id", "QUANTIAA_SetSysID", nullptr},
              {"session_id", "QUANTIAA_SetSessionID", nullptr},
              {"uid", "QUANTIAA_SetUID", nullptr},
              {"cid", "QUANTIAA_SetCID", nullptr},
              {"client_version", "QUANTIAA_SetClientVersion", nullptr},
              {"client_lang", "QUANTIAA_SetClientLang", nullptr},
              {"client_font", "QUANTIAA_SetClientFont", nullptr}};
  bool ok = Bind(m, "QUANTIAA_Start", start_) && Bind(m, "QUANTIAA_Stop", stop_) &&
            Bind(m, "QUANTIAA_SysInfo", sys_info_) && Bind(m, "QUANTIAA_RunLog", run_log_) &&
            Bind(m, "QUANTIAA_ErrorLog", error_log_);
  for (Setter& s : setters_) ok = ok && Bind(m, s.export_name, s.fn);
  if (!ok) {
    *error = "Quantia lacks one of its exports";
    zplat::FreeModule(m);
    return false;
  }
  module_ = m;  // stays loaded: its sender lives until the process ends
  return true;
}

bool QuantiaRoad::SetIdentity(const std::string& slot, const std::string& text) {
  for (const Setter& s : setters_) {
    if (slot == s.slot) {
      s.fn(text.c_str());
      return true;
    }
  }
  return false;
}

int QuantiaRoad::SysInfo() { return sys_info_(); }

int QuantiaRoad::RunLog(const std::string& type, const std::string& content) {
  return run_log_(type.c_str(), content.c_str());
}

int QuantiaRoad::ErrorLog(const std::string& type, int level, const std::string& module,
                          const std::string& file, const std::string& method, int line,
                          const std::string& scene, const std::string& info) {
  return error_log_(type.c_str(), level, module.c_str(), file.c_str(), method.c_str(), line, scene.c_str(),
                    info.c_str());
}

int QuantiaRoad::StartUpload(const std::string& url) {
  started_ = true;
  return start_(url.c_str());
}

int QuantiaRoad::StopUpload() { return stop_(); }

void QuantiaRoad::Stop() {
  if (started_) stop_();
}

}  // namespace zerivud
