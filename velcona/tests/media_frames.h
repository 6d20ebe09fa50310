// Test helpers: media frames in the TCP framing and as datagrams, written out byte by byte so
// that expected frames do not come from the codecs under test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace vtest {

// Big-endian bytes, written out by hand so the expected frames do not come from the codecs.
inline std::string Be(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// A TCP media frame: word, sequence, length (payload + 4), from, to, payload.
inline std::string TcpMedia(int pt, int seq, int from, int to, const std::string& payload) {
  const size_t len = payload.size() + 4;
  return Be({0x80, pt, seq >> 8, seq & 0xff, 0, 0, int(len >> 8), int(len & 0xff), from >> 8, from & 0xff,
             to >> 8, to & 0xff}) +
         payload;
}

// A media datagram without contributors: word, sequence, from, to, timestamp, source, payload.
inline std::string RtpMedia(int word_low, int pt, int seq, int from, int to, uint32_t ts, uint32_t ssrc,
                            const std::string& payload) {
  return Be({0x80 | word_low, pt, seq >> 8, seq & 0xff, from >> 8, from & 0xff, to >> 8, to & 0xff,
             int(ts >> 24), int((ts >> 16) & 0xff), int((ts >> 8) & 0xff), int(ts & 0xff), int(ssrc >> 24),
             int((ssrc >> 16) & 0xff), int((ssrc >> 8) & 0xff), int(ssrc & 0xff)}) +
         payload;
}

}  // namespace vtest
