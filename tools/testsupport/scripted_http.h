// Test helper: runs tools/scripted-http/scripted_http_server.py (a separate Python process on
// loopback) with a list of answers, and reads back the requests it received.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/testsupport/run_tool.h"

extern char** environ;

namespace zvtest {

struct ScriptedAnswer {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  ScriptedAnswer(int s = 200, std::string b = {}, Headers h = {}, int delay = 0, bool d = false, int drip = 0)
      : status(s), body(std::move(b)), headers(std::move(h)), delayMs(delay), drop(d), dripMs(drip) {}
  int status;
  std::string body;
  Headers headers;
  int delayMs;  // before the answer
  bool drop;    // close the connection without an answer
  int dripMs;   // the body one byte at a time, this long apart
};

struct ReceivedRequest {
  std::string method, target, body, proxyUser, proxyPassword, headers;
};

class ScriptedHttpServer {
 public:
  // tlsDir: a folder with cert.pem and key.pem to serve HTTPS, or empty for HTTP.
  explicit ScriptedHttpServer(const std::vector<ScriptedAnswer>& answers, const std::string& tlsDir = {}) {
    dir_ = TempPath("http");
    std::filesystem::create_directories(dir_);
    if (!tlsDir.empty()) {
      std::filesystem::copy_file(tlsDir + "/cert.pem", dir_ + "/cert.pem");
      std::filesystem::copy_file(tlsDir + "/key.pem", dir_ + "/key.pem");
    }
    std::string json = "{\"responses\": [";
    for (size_t i = 0; i < answers.size(); ++i) {
      const ScriptedAnswer& a = answers[i];
      json += (i ? "," : "") + std::string("{\"status\":") + std::to_string(a.status) + ",\"body_hex\":\"" +
              Hex(a.body.data(), a.body.size()) + "\",\"delay_ms\":" + std::to_string(a.delayMs) +
              ",\"drip_ms\":" + std::to_string(a.dripMs) + ",\"drop\":" + (a.drop ? "true" : "false") +
              ",\"headers\":[";
      for (size_t h = 0; h < a.headers.size(); ++h)
        json += (h ? "," : "") + std::string("[\"") + Hex(a.headers[h].first.data(), a.headers[h].first.size()) +
                "\",\"" + Hex(a.headers[h].second.data(), a.headers[h].second.size()) + "\"]";
      json += "]}";
    }
    json += "]}";
    std::ofstream(dir_ + "/script.json") << json;
    const char* src = std::getenv("ZV_SOURCE_DIR");
    const std::string script = std::string(src ? src : ".") + "/tools/scripted-http/scripted_http_server.py";
    // The distribution's interpreter starts fastest (a version manager's shim costs a second).
    const std::string python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> argv = {python, script, dir_};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, python.c_str(), nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    // Wait until the server has written its port (it does so once it listens).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      std::ifstream f(dir_ + "/port");
      if (f >> port_) break;
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {  // the server could not start
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ScriptedHttpServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  uint16_t port() const { return static_cast<uint16_t>(port_); }
  bool ok() const { return port_ > 0; }

  std::vector<ReceivedRequest> Requests() const {
    std::vector<ReceivedRequest> out;
    std::ifstream f(dir_ + "/requests.log");
    std::string line;
    while (std::getline(f, line)) {
      std::vector<std::string> fields;
      std::stringstream ss(line);
      std::string field;
      while (std::getline(ss, field, '\t')) fields.push_back(Unhex(field));
      fields.resize(6);
      out.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]});
    }
    return out;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zvtest
