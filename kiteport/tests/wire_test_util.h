// Test helpers for the wire protocol: codecs, packet builders that bypass the module's own
// checks (to craft malformed datagrams), and the Python decoder run as a separate process.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corelet.h"
#include "kiteport/crc.h"
#include "kiteport/packet_crypt.h"
#include "kiteport/protocol.h"

namespace ktptest {

struct CodecRelease {
  void operator()(IAES* c) const {
    if (c) c->Release();
  }
};
using CodecPtr = std::unique_ptr<IAES, CodecRelease>;

inline CodecPtr MakeCodec(const std::string& key) {
  IAES* c = nullptr;
  if (PALA_CreateAESCodec(&c) != 0 || !c) return nullptr;
  c->SetKey(key.data(), static_cast<int32_t>(key.size()));
  return CodecPtr(c);
}

inline std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

// Encrypts whatever the packet holds, CRC right or wrong, as a peer with other ideas might.
inline std::vector<uint8_t> RawEncrypt(const uint8_t* pkt, IAES* codec) {
  const uint32_t length = kiteport::KTP_PacketLength(pkt);
  const uint32_t total = kiteport::KTP_DatagramSize(length);
  std::vector<uint8_t> plain(total, 0);
  std::memcpy(plain.data(), pkt, std::min(length, total));
  std::vector<uint8_t> out(total, 0);
  std::memcpy(out.data(), plain.data(), 8);
  codec->Encrypt(0, plain.data() + 8, static_cast<int32_t>(total - 8), out.data() + 8, 0);
  return out;
}

// Encrypts with the module (CRC set first).
inline std::vector<uint8_t> Seal(uint8_t* pkt, IAES* codec) {
  kiteport::KTP_SetCRC(pkt);
  uint8_t* d = kiteport::KTP_Encrypt(pkt, codec);
  if (!d) return {};
  std::vector<uint8_t> v = Bytes(d, kiteport::KTP_DatagramSize(kiteport::KTP_PacketLength(pkt)));
  kiteport::KTP_FreePacket(d);
  return v;
}

inline std::string SourceDir() {
  const char* s = std::getenv("ZV_SOURCE_DIR");
  return s ? s : ".";
}

// Runs the Python decoder on bytes written to a temporary file; name=value pairs.
inline std::map<std::string, std::string> Oracle(const std::vector<uint8_t>& bytes,
                                                 const std::string& author = "") {
  char path[] = "/tmp/ktp_oracle_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    close(fd);
    return {};
  }
  close(fd);
  std::string cmd = "python3 '" + SourceDir() + "/kiteport/tests/ktp_oracle.py' " +
                    (author.empty() ? "packet '" : "datagram '") + path + "'";
  if (!author.empty()) cmd += " '" + author + "'";
  std::map<std::string, std::string> out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      const size_t eq = s.find('=');
      if (eq != std::string::npos) out[s.substr(0, eq)] = s.substr(eq + 1);
    }
    pclose(p);
  }
  unlink(path);
  return out;
}

}  // namespace ktptest
