#pragma once
// What the agent under test costs, read from the kernel's accounts of the
// process: the processor time it was charged and its resident memory.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/text/proc_stat.h"

namespace vesk::testing {

// The processor time `pid` has been charged, user and system; zero once it
// has gone.
inline std::chrono::milliseconds processor_time_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // User and system time, in clock ticks.
  const std::uint64_t ticks =
      vesk::text::proc_stat_number(line, 14).value_or(0) + vesk::text::proc_stat_number(line, 15).value_or(0);
  const long per_second = ::sysconf(_SC_CLK_TCK);
  return std::chrono::milliseconds(ticks * 1000 / static_cast<std::uint64_t>(per_second > 0 ? per_second : 100));
}

// How many times the threads of `pid` have waited and been woken
// (voluntary context switches, summed over its threads): a count a loaded
// machine does not stretch, unlike processor time.
inline std::uint64_t wake_ups_of(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream status(task.path() / "status");
    std::string key;
    while (status >> key) {
      if (key == "voluntary_ctxt_switches:") {
        std::uint64_t n = 0;
        status >> n;
        total += n;
        break;
      }
      status.ignore(4096, '\n');
    }
  }
  return total;
}

// A counter of the kernel's account of what `pid` has read and written
// (a "key: value" line of /proc/<pid>/io, summed over its threads); zero
// once it has gone.
inline std::uint64_t io_count_of(pid_t pid, std::string_view key) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    if (name.size() == key.size() + 1 && name.starts_with(key) && name.back() == ':') return value;
  }
  return 0;
}

// The read calls `pid` has made so far (syscr): each read of a pipe, file,
// event or timer descriptor counts once, whatever it brought, even
// nothing; a socket's receives are not among them. Like wake_ups_of, a
// count a loaded machine does not stretch.
inline std::uint64_t read_calls_of(pid_t pid) { return io_count_of(pid, "syscr"); }

// The bytes `pid` has handed to write calls so far (wchar): files, pipes
// and sockets alike.
inline std::uint64_t bytes_written_by(pid_t pid) { return io_count_of(pid, "wchar"); }

// A "Name:   1234 kB" line of the status of `pid`, in bytes; nothing once
// it has gone.
inline std::optional<std::uint64_t> status_bytes_of(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key.size() == name.size() + 1 && key.starts_with(name) && key.back() == ':') {
      std::uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(4096, '\n');
  }
  return std::nullopt;
}

// The resident memory of `pid` in bytes; nothing once it has gone.
inline std::optional<std::uint64_t> resident_bytes_of(pid_t pid) { return status_bytes_of(pid, "VmRSS"); }

// The most memory `pid` has held resident since it started, or since its
// mark was last started over; nothing once it has gone.
inline std::optional<std::uint64_t> peak_resident_bytes_of(pid_t pid) { return status_bytes_of(pid, "VmHWM"); }

// Starts the resident peak of `pid` over from what it holds now (a process
// of this user, or any as root); false when the kernel refused.
inline bool restart_peak_resident_of(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// Samples a process's resident memory until stopped; the most seen.
class RssPeakWatch {
 public:
  explicit RssPeakWatch(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            if (auto rss = resident_bytes_of(pid)) most_ = std::max<std::uint64_t>(most_, *rss);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~RssPeakWatch() { stop(); }
  RssPeakWatch(const RssPeakWatch&) = delete;
  RssPeakWatch& operator=(const RssPeakWatch&) = delete;
  std::uint64_t stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return most_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> most_{0};
  std::thread thread_;
};

}  // namespace vesk::testing
