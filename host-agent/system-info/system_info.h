#pragma once
// A snapshot of facts about the host (operating system, processors, memory,
// free disk space, uptime, process count, NVIDIA cards, local model
// runtimes) as one JSON object, for the system-info command, the restart
// command and the local-model adapters.
//
// Nothing here fails: each source that cannot be read falls back to a fixed
// value ("unknown", 0, an empty list, or a key left out). Every call reads
// its sources afresh; nothing is cached. Synchronous and blocking (it walks
// /proc, every mount and runs nvidia-smi): callers on the runtime run it on
// the blocking pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/core/value.h"

namespace vesk::system_info {

// How long run_capture waits for a program before it kills the program's
// process group and gives nothing.
inline constexpr std::chrono::milliseconds kCaptureTimeout{10000};

struct MemoryFigures {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// One mounted volume that reports a non-zero size.
struct Volume {
  std::string mount_point;
  // Free blocks of the file system, not what the caller's quota allows.
  std::uint64_t free_bytes = 0;
};

// The process count, or why there is none.
struct ProcessCount {
  std::optional<std::uint64_t> count;
  std::string unavailable;
};

// Where the snapshot's facts come from. LinuxSources reads the running
// system; tests replace it. Every method answers "nothing" rather than fail.
class Sources {
 public:
  virtual ~Sources() = default;

  // The operating system's name ("Linux"); nothing when unknown.
  virtual std::optional<std::string> os_name() const = 0;
  // The build text shown in os_version and as kernel_version (the kernel
  // release on Linux); nothing when it cannot be read.
  virtual std::optional<std::string> build_text() const = 0;
  // The major version of the operating system (12 for Debian 12, as 11
  // for Windows 11), not of its kernel; nothing when it cannot be read.
  virtual std::optional<std::uint32_t> major_version() const = 0;
  // The machine's host name; nothing when unknown or not valid UTF-8.
  virtual std::optional<std::string> host_name() const = 0;
  // Logical processors; 0 when unknown.
  virtual std::uint64_t logical_processors() const = 0;
  // Nothing when memory figures cannot be read.
  virtual std::optional<MemoryFigures> memory() const = 0;
  virtual std::vector<Volume> volumes() const = 0;
  // Milliseconds since the system started; 0 when unknown.
  virtual std::uint64_t uptime_ms() const = 0;
  // Every process of the machine running now; 0 when unknown, or nothing
  // with the reason where the processes are hidden from the agent and
  // cannot be counted another way.
  virtual ProcessCount process_count() const = 0;
  // The PATH variable; nothing when unset.
  virtual std::optional<std::string> path_variable() const = 0;
  // run_capture of the program with these arguments.
  virtual std::optional<std::string> capture(const std::string& program, const std::vector<std::string>& args) const = 0;
};

// The running Linux system: uname, the os-release file's VERSION_ID,
// gethostname, sysconf, /proc/meminfo, /proc/self/mounts with statvfs,
// /proc/uptime, the numeric entries of /proc (or, where /proc shows the
// agent only its own processes, as under the service's ProtectProc=, the
// processes its control-group hierarchy lists), the environment's PATH and
// run_capture with the given bound.
class LinuxSources final : public Sources {
 public:
  explicit LinuxSources(std::chrono::milliseconds capture_timeout = kCaptureTimeout)
      : capture_timeout_(capture_timeout) {}

  std::optional<std::string> os_name() const override;
  std::optional<std::string> build_text() const override;
  std::optional<std::uint32_t> major_version() const override;
  std::optional<std::string> host_name() const override;
  std::uint64_t logical_processors() const override;
  std::optional<MemoryFigures> memory() const override;
  std::vector<Volume> volumes() const override;
  std::uint64_t uptime_ms() const override;
  ProcessCount process_count() const override;
  std::optional<std::string> path_variable() const override;
  std::optional<std::string> capture(const std::string& program, const std::vector<std::string>& args) const override;

 private:
  std::chrono::milliseconds capture_timeout_;
};

// The snapshot from the running system.
json::Value collect_system_info();
// The snapshot from `sources`.
json::Value collect_system_info(const Sources& sources);

// Whether a program named `name`, or `name` with its extension set to
// "exe", lies in one of the folders of `path_variable`, as the platform
// looks a program up (process::find_program: a regular file the agent may
// execute; links are followed). False when PATH is unset.
bool find_on_path(std::string_view name, const std::optional<std::string>& path_variable);
// The same over the environment's PATH.
bool find_on_path(std::string_view name);

// The most output run_capture takes from a program. What it runs prints a
// few lines (a card each, a local model each: some 800 models of a real
// line's length fit), but `ollama list` prints what a local daemon answers,
// and any local user may be listening on that daemon's port.
inline constexpr std::size_t kMaxCapturedBytes = 64 * 1024;

// Runs `program` (looked up on PATH when it has no "/") with `args`, input
// empty, and the small environment (process::small_environment), and gives
// its standard output trimmed of white space. Nothing when it cannot start,
// when it is refused as every program the agent starts as its own user is
// (process::trusted_program: a file or folder on its way another user may
// change), does not end within `timeout` (its process group is then
// killed), prints more than kMaxCapturedBytes (killed as well), exits other
// than 0, writes output that is not UTF-8, or writes only white space.
// Standard error is discarded.
// `env` replaces the small environment where given.
std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout = kCaptureTimeout,
                                       std::optional<std::vector<std::string>> env = std::nullopt);

// The text of os_version: the major version (11 for a build number of 22000
// or more, else `major`, else 0), " (", the build text, ")".
std::string os_version_text(const std::optional<std::string>& build, std::optional<std::uint32_t> major);

// The leading number of VERSION_ID in an os-release file's text
// (`VERSION_ID="12"` gives 12, `VERSION_ID=22.04` 22); nothing without one.
std::optional<std::uint32_t> os_release_major(std::string_view text);

// Whether the /proc that a mount table (the text of /proc/self/mountinfo)
// names shows only some processes (hidepid= other than 0).
bool proc_hides_processes(std::string_view mountinfo);

// Where a control-group hierarchy that holds every process is mounted, as
// the mount table says: the unified one, else one of the older hierarchies,
// mounted from its root; nothing when none is.
std::optional<std::string> whole_group_hierarchy(std::string_view mountinfo);

// The distinct processes the cgroup.procs files below `hierarchy` list
// (each process is in one group of a hierarchy; a process whose threads
// are in several counts once); nothing when the hierarchy cannot be read.
std::optional<std::uint64_t> processes_in_groups(const std::string& hierarchy);

// The GPU objects of nvidia-smi's "name,memory.total" CSV lines (no header,
// no units), in output order; unusable lines are skipped.
json::Array parse_gpu_lines(std::string_view output);

// The free bytes of the first volume mounted at "/", else the largest
// figure of all; nothing without volumes.
std::optional<std::uint64_t> pick_disk_free(const std::vector<Volume>& volumes);

}  // namespace vesk::system_info
