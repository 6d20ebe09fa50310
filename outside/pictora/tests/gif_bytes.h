// Hand-made GIF bytes for decoder edge cases that no tool writes: made-up sizes and frame
// counts. Every image is 1 x 1 pixel data of colour index 0, whatever size it declares.
#pragma once

#include <cstdint>
#include <vector>

namespace pictoratest {

inline void Le16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}

// Header, logical screen and a two-colour global table (black, white).
inline std::vector<uint8_t> GifHead(uint16_t width, uint16_t height) {
  std::vector<uint8_t> g{'G', 'I', 'F', '8', '9', 'a'};
  Le16(&g, width);
  Le16(&g, height);
  g.insert(g.end(), {0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF});
  return g;
}

// One image of the declared size whose data holds a single pixel (clear, 0, end).
inline void GifImage(std::vector<uint8_t>* g, uint16_t left, uint16_t top, uint16_t width, uint16_t height) {
  g->push_back(0x2C);
  Le16(g, left);
  Le16(g, top);
  Le16(g, width);
  Le16(g, height);
  g->insert(g->end(), {0x00, 0x02, 0x02, 0x44, 0x01, 0x00});
}

inline std::vector<uint8_t> GifOf(uint16_t width, uint16_t height, int frames, uint16_t frame_width = 1,
                                  uint16_t frame_height = 1) {
  std::vector<uint8_t> g = GifHead(width, height);
  for (int i = 0; i < frames; ++i) GifImage(&g, 0, 0, frame_width, frame_height);
  g.push_back(0x3B);
  return g;
}

}  // namespace pictoratest
