#pragma once
// Captures the log lines written while it lives (colour off, every level).
// It installs the process-wide subscriber, so only one may live at a time.

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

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

}  // namespace vesk::testing
