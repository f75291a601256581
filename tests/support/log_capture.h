#pragma once
// Captures the log lines written while it lives (colour off, every level).
// It installs the process-wide subscriber, so only one may live at a time.

#include <atomic>
#include <cstddef>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "base/log/log.h"

namespace spdlog::sinks {
class sink;
}

namespace vesk::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return out_.str(); }
  // How many captured lines contain `needle`.
  int count(std::string_view needle) const;
  void clear() { out_.str(""); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

// A peer's share of the log that takes every line and counts what it was
// charged: whether a line was charged to the peer at all.
class ChargedShare final : public log::LineBudget {
 public:
  bool take(std::size_t) override {
    ++lines;
    return true;
  }
  std::atomic<int> lines{0};
};

}  // namespace vesk::testing
