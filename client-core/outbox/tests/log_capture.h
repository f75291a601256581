/*
 * Routes the process's log through an in-memory stream so that a test can search what was written.
 * Constructing a capture replaces the installed subscriber and destroying it uninstalls again, so
 * only one capture can be live at a time.
 */
#pragma once
// Captures the log lines written while it lives (colour off, every level).

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "base/log/subscriber.h"

namespace vesk::testing {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    log::uninstall_for_test();
    log::SubscriberOptions options;
    options.filter = *log::Filter::parse("trace");
    options.color = false;
    (void)log::install(options, sink_);
  }
  ~LogCapture() { log::uninstall_for_test(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return out_.str(); }
  // How many captured lines contain `needle`.
  int count(std::string_view needle) const {
    // Counts lines, not occurrences: a needle found twice in one line adds 1.
    int n = 0;
    std::istringstream lines(out_.str());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  // Declared before the sink, which writes into it by reference, so it is built first.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace vesk::testing
