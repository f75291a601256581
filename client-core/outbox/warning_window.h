#pragma once
// Keeps a warning that a flood can repeat at will to a few lines per window:
// the first time in a window it is written in full, later times are only
// counted, and the count is written as one line once the window has passed
// (or when its owner reports early). Not thread-safe: its owner locks.

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/time/clock.h"

namespace vesk::outbox {

inline constexpr std::chrono::seconds kWarningWindow{10};

class WarningWindow {
 public:
  explicit WarningWindow(const Clock& clock) : clock_(clock) {}

  struct Noted {
    // Write this time in full: it opens a window.
    bool in_full = false;
    // Times of the window that has just passed, counted and not yet
    // written; to be written first (0: nothing to write).
    std::uint64_t passed = 0;
  };
  // One more time.
  Noted note();
  // Times counted and not written, once their window has passed; 0 while it
  // runs. A window that has passed is closed: the next time opens a new one.
  std::uint64_t due();
  // Times counted and not written, window passed or not; a running window
  // stays open, so the times after this are counted again, not written.
  std::uint64_t take_unwritten();

 private:
  bool passed_locked(std::chrono::steady_clock::time_point now) const;

  const Clock& clock_;
  std::optional<std::chrono::steady_clock::time_point> opened_;
  std::uint64_t unwritten_ = 0;
};

}  // namespace vesk::outbox
