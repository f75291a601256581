/*
 * Turns the text of /proc files into figures for a process's CPU time, threads and memory, and
 * subtracts one reading from another. The two readers load each file whole and look numbers up by
 * key or by position. They keep no state between calls, so a caller holds the earlier reading and
 * passes it back with the later one. thread_deltas pairs the two readings by thread id, and
 * usage_delta adds its results up.
 */
#include "bench/agent/proc_usage.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace vesk::bench {
namespace {

namespace fs = std::filesystem;

// Streams until the end instead of asking for the size first, since files in /proc report a size
// of 0. A file that opens but holds nothing gives an empty string, not nullopt.
std::optional<std::string> slurp(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The number after "<key>:" on its line, or 0.
long long field(const std::string& text, const std::string& key) {
  // The leading newline and the colon pin the whole key: "voluntary_ctxt_switches" must not match
  // inside "nonvoluntary_ctxt_switches", nor "Pss" match "Pss_Anon". A key on the very first line
  // has no newline before it, hence the starts_with case.
  const std::string marker = "\n" + key + ":";
  std::size_t at = text.starts_with(key + ":") ? 0 : text.find(marker);
  if (at == std::string::npos) return 0;
  at = text.find(':', at + 1);
  return std::atoll(text.c_str() + at + 1);
}

}  // namespace

std::chrono::nanoseconds process_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::optional<ProcessUsage> read_usage(pid_t pid) {
  const fs::path base = "/proc/" + std::to_string(pid);
  const auto stat = slurp(base / "stat");
  if (!stat) return std::nullopt;
  ProcessUsage u;
  // Fields after the command name (which may hold spaces): state is field 3,
  // utime 14, stime 15.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips ") " so that the first word read is the state: in "7 (a b) S 1 ..." the loop starts at
  // "S" with i = 3.
  std::istringstream rest(stat->substr(close + 2));
  std::string word;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> word; ++i) {
    if (i == 14) utime = std::strtoull(word.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(word.c_str(), nullptr, 10);
  }
  // With 100 ticks a second a tick is 10 ms, so utime 250 and stime 50 give 3000 ms.
  const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  u.stat_cpu_ms = static_cast<double>(utime + stime) * tick_ms;

  std::error_code ec;
  // With the error code, a task folder that can't be opened leaves the thread map empty instead of
  // throwing.
  for (const auto& entry : fs::directory_iterator(base / "task", ec)) {
    const auto status = slurp(entry.path() / "status");
    if (!status) continue;  // ended meanwhile
    ThreadUsage t;
    t.voluntary = static_cast<long>(field(*status, "voluntary_ctxt_switches"));
    t.involuntary = static_cast<long>(field(*status, "nonvoluntary_ctxt_switches"));
    if (auto comm = slurp(entry.path() / "comm")) {
      t.name = *comm;
      while (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
    }
    if (auto sched = slurp(entry.path() / "schedstat")) t.cpu_ns = std::strtoull(sched->c_str(), nullptr, 10);
    u.threads[std::atol(entry.path().filename().c_str())] = t;
  }
  if (const auto status = slurp(base / "status")) u.thread_count = static_cast<int>(field(*status, "Threads"));
  return u;
}

std::optional<Memory> read_memory(pid_t pid) {
  const auto text = slurp("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!text) return std::nullopt;
  Memory m;
  m.rss_kb = static_cast<std::uint64_t>(field(*text, "Rss"));
  m.pss_kb = static_cast<std::uint64_t>(field(*text, "Pss"));
  m.pss_anon_kb = static_cast<std::uint64_t>(field(*text, "Pss_Anon"));
  m.pss_file_kb = static_cast<std::uint64_t>(field(*text, "Pss_File"));
  m.private_dirty_kb = static_cast<std::uint64_t>(field(*text, "Private_Dirty"));
  if (const auto maps = slurp("/proc/" + std::to_string(pid) + "/maps")) {
    std::set<std::string> libraries;
    std::istringstream lines(*maps);
    for (std::string line; std::getline(lines, line);) {
      // start-end perms offset dev inode path
      std::istringstream words(line);
      std::string range, perms, offset, dev, inode, path;
      words >> range >> perms >> offset >> dev >> inode;
      std::getline(words >> std::ws, path);
      // Anonymous mappings have no path and special ones such as [heap] don't start with a slash;
      // neither is counted.
      if (path.empty() || path.front() != '/') continue;
      if (path.find(".so") != std::string::npos) libraries.insert(path);
      if (perms.size() >= 3 && perms[2] == 'x') {
        const auto dash = range.find('-');
        const std::uint64_t start = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
        const std::uint64_t end = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
        // The bounds are hexadecimal and the end is exclusive: 00400000-00452000 spans 0x52000
        // bytes, which adds 328 KiB.
        m.text_kb += (end - start) / 1024;
      }
    }
    m.shared_libraries = static_cast<int>(libraries.size());
  }
  return m;
}

std::map<long, ThreadDelta> thread_deltas(const ProcessUsage& from, const ProcessUsage& to) {
  std::map<long, ThreadDelta> out;
  for (const auto& [tid, t] : to.threads) {
    ThreadDelta d{tid, t.name, t.voluntary, t.involuntary, static_cast<double>(t.cpu_ns) / 1e6};
    // The counters run from the thread's start, so the earlier reading is taken off: 5,000,000 ns
    // now and 2,000,000 before leave 3 ms.
    if (const auto it = from.threads.find(tid); it != from.threads.end()) {
      d.voluntary -= it->second.voluntary;
      d.involuntary -= it->second.involuntary;
      d.cpu_ms -= static_cast<double>(it->second.cpu_ns) / 1e6;
    }
    out[tid] = d;
  }
  return out;
}

UsageDelta usage_delta(const ProcessUsage& from, const ProcessUsage& to) {
  UsageDelta out;
  for (const auto& [tid, d] : thread_deltas(from, to)) {
    out.cpu_ms += d.cpu_ms;
    out.wakeups += d.voluntary + d.involuntary;
  }
  for (const auto& [tid, t] : from.threads) {
    if (to.threads.find(tid) == to.threads.end()) ++out.ended;
  }
  return out;
}

}  // namespace vesk::bench
