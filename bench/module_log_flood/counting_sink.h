#pragma once
// A log sink that counts the agent's lines and the bytes they would write
// (as the log file has them: time, level, target, text and line break) and
// writes them nowhere.

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace vesk::bench {

class CountingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<std::uint64_t> lines{0};
  std::atomic<std::uint64_t> bytes{0};

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The time (27), a space, the level (5), a space, the target, ": ", the
    // text and the line break.
    constexpr std::uint64_t kFrame = 27 + 1 + 5 + 1 + 2 + 1;
    lines.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(kFrame + msg.logger_name.size() + msg.payload.size(), std::memory_order_relaxed);
  }
  void flush_() override {}
};

}  // namespace vesk::bench
