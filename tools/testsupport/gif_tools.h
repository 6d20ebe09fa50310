// Test helpers for pictures: GIFs built with gifsicle from frames drawn by ImageMagick, and
// ImageMagick as the independent decoder and resizer (coalesced frames and resized pictures
// as raw RGBA).
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tools/testsupport/run_tool.h"

namespace zvtest {

// A program found on PATH, the first of the names given; empty when none is there.
inline std::string FindProgram(const std::vector<std::string>& names) {
  const char* path = std::getenv("PATH");
  for (const std::string& name : names) {
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      const std::string full = (dir.empty() ? "." : dir) + "/" + name;
      if (access(full.c_str(), X_OK) == 0) return full;
    }
  }
  return {};
}

// ImageMagick's converter under its versioned Debian name first.
inline std::string ImageMagick() {
  return FindProgram({"convert-im6.q16", "convert-im6", "magick", "convert"});
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Runs ImageMagick with these arguments; true when it succeeded.
inline bool Magick(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<std::string> argv{ImageMagick()};
  argv.insert(argv.end(), args.begin(), args.end());
  const ToolResult r = RunTool(argv);
  if (out) *out = r.out;
  return r.status == 0;
}

inline bool Gifsicle(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<std::string> argv{"gifsicle"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ToolResult r = RunTool(argv);
  if (out) *out = r.out;
  return r.status == 0;
}

// ImageMagick's coalesced frames of a GIF as raw RGBA, frame after frame, each width x height
// (the GIF's logical screen).
inline std::vector<uint8_t> CoalescedRgba(const std::string& gif, const std::string& raw) {
  if (!Magick({gif, "-coalesce", "rgba:" + raw})) return {};
  return ReadBytes(raw);
}

// A smooth test pattern (no sharp edges, where resamplers differ most): the opaque 0xFFRRGGBB
// pixel at (x, y) of a picture up to 40 x 30.
inline uint32_t SmoothPattern(int x, int y) {
  const auto r = static_cast<uint32_t>(128 + 100 * std::sin(x * 0.3));
  const auto g = static_cast<uint32_t>(128 + 100 * std::cos(y * 0.25));
  const auto b = static_cast<uint32_t>(x * 3 + y * 4);
  return 0xFF000000u | (r << 16) | (g << 8) | b;
}

}  // namespace zvtest
