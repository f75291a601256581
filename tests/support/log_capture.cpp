/*
 * Sends log lines of every level to a string stream and searches them there line by line.
 */
#include "tests/support/log_capture.h"

#include <spdlog/sinks/ostream_sink.h>

#include "base/log/subscriber.h"

namespace vesk::testing {

LogCapture::LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
  // A subscriber installed before is removed first; it is not put back afterwards.
  log::uninstall_for_test();
  log::SubscriberOptions options;
  options.filter = *log::Filter::parse("trace");
  options.color = false;
  (void)log::install(options, sink_);
}

LogCapture::~LogCapture() { log::uninstall_for_test(); }

int LogCapture::count(std::string_view needle) const {
  int n = 0;
  std::istringstream lines(out_.str());
  for (std::string line; std::getline(lines, line);) {
    // A line counts once, however often it holds the needle.
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace vesk::testing
