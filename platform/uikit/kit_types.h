// The small types that every piece of the window kit shares: event kinds, cursors, keys and
// their modifiers, the timeline's handler and the attribute lists of the UI definition. It
// includes nothing of the kit, so that the controls, the host window and the X side can all
// use it without using each other.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zui {

// Called once per animation frame (every 10 ms) while registered with a host's timeline.
class ITimelineHandler {
 public:
  virtual void OnNextFrame() = 0;

 protected:
  ~ITimelineHandler() = default;
};

enum class EventKind { kClick, kCheck };

enum class Cursor { kArrow, kHand };

// Keys that act by themselves; every other key arrives as the text it types.
enum class Key {
  kBackspace,
  kDelete,
  kLeft,
  kRight,
  kUp,
  kDown,
  kHome,
  kEnd,
  kPageUp,
  kPageDown,
  kTab,
  kEnter,
  kEscape,
  kSpace
};
// Modifier bits that come with a key.
constexpr uint32_t kModShift = 1;
constexpr uint32_t kModControl = 2;

// Attributes of an element, in the order written.
using Attributes = std::vector<std::pair<std::string, std::string>>;

}  // namespace zui
