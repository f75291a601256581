#include "client-core/outbox/warning_window.h"

namespace vesk::outbox {

// A clock that went back closes the window too: what it counted is written
// rather than held for a window that may never end.
bool WarningWindow::passed_locked(std::chrono::steady_clock::time_point now) const {
  return opened_ && (now - *opened_ >= kWarningWindow || now < *opened_);
}

WarningWindow::Noted WarningWindow::note() {
  Noted noted;
  const auto now = clock_.steady_now();
  if (passed_locked(now)) {
    noted.passed = unwritten_;
    unwritten_ = 0;
    opened_.reset();
  }
  if (!opened_) {
    opened_ = now;
    noted.in_full = true;
  } else {
    ++unwritten_;
  }
  return noted;
}

std::uint64_t WarningWindow::due() {
  if (!passed_locked(clock_.steady_now())) return 0;
  opened_.reset();
  return take_unwritten();
}

std::uint64_t WarningWindow::take_unwritten() {
  const std::uint64_t unwritten = unwritten_;
  unwritten_ = 0;
  return unwritten;
}

}  // namespace vesk::outbox
