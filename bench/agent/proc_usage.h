#pragma once
// What /proc says about another process: CPU time, context switches per
// thread, thread count and memory. Readings of a process that has ended are
// empty. And the bench's own CPU time, to set beside a module's.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vesk::bench {

struct ThreadUsage {
  std::string name;          // comm
  long voluntary = 0;        // blocked and woken again
  long involuntary = 0;      // preempted
  std::uint64_t cpu_ns = 0;  // schedstat: time on a CPU
};

struct ProcessUsage {
  // user + system from /proc/PID/stat, in clock ticks turned into ms (their
  // resolution is the tick, 10 ms here).
  double stat_cpu_ms = 0;
  std::map<long, ThreadUsage> threads;  // by thread id
  int thread_count = 0;

};

std::optional<ProcessUsage> read_usage(pid_t pid);

// This process's CPU time (user + system, every thread).
std::chrono::nanoseconds process_cpu();

struct Memory {
  std::uint64_t rss_kb = 0;
  std::uint64_t pss_kb = 0;
  std::uint64_t pss_anon_kb = 0;
  std::uint64_t pss_file_kb = 0;
  std::uint64_t private_dirty_kb = 0;
  // From /proc/PID/maps: the shared libraries mapped (distinct files whose
  // name holds ".so") and the size of every executable file mapping (the
  // program's and the libraries' text), whether resident or not.
  int shared_libraries = 0;
  std::uint64_t text_kb = 0;
};

std::optional<Memory> read_memory(pid_t pid);

// Figures of `to` minus `from`, per thread, for the threads alive in
// `to` (a thread new in `to` counts from zero).
struct ThreadDelta {
  long tid = 0;
  std::string name;
  long voluntary = 0;
  long involuntary = 0;
  double cpu_ms = 0;
};
std::map<long, ThreadDelta> thread_deltas(const ProcessUsage& from, const ProcessUsage& to);

// The whole process's CPU and wake-ups from `from` to `to`, as the sum of
// thread_deltas: a thread that ended in between (the blocking pool ends idle
// threads) is not subtracted whole, which would take its earlier work off the
// window's; its share of the window is unknown and left out, and `ended` says
// how many such threads there were.
struct UsageDelta {
  double cpu_ms = 0;
  long wakeups = 0;
  int ended = 0;
};
UsageDelta usage_delta(const ProcessUsage& from, const ProcessUsage& to);

}  // namespace vesk::bench
