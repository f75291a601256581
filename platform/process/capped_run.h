#pragma once
// Runs a diagnostic program to its end on the runtime, bounded in time and
// in what it keeps: both output pipes are drained while it runs (a chatty
// program does not stay blocked on a full pipe), but only the first bytes up
// to each cap are kept, so a program printing gigabytes costs the agent no
// more memory than the caps. Each pipe is read through a byte budget while
// the child runs: a burst of kReadBurstBytes, then kReadBytesPerInterval every
// kReadInterval (8 MiB a second), reading resumed once kReadBytesPerResume
// are back. Past it the pipe is left full and the program waits on it, so
// one that writes without end costs the agent a percent or two of a core
// until the limit rather than most of one (reading costs the agent about
// 0.7 ms of a core per MB), while a diagnostic that writes tens of MB still
// ends within a few seconds. Every read is charged at least
// kReadFloorBytes, however little it brought: a program writing a byte at a
// time is read some 500 times a second past the burst, not once per byte. At the time limit the child's
// whole process group gets SIGKILL and reading stops. Once the child has
// ended (and what was left of its group was killed), what is left in the
// pipes is read at once, and they get kPipeGrace to close: a grandchild in a
// session of its own may keep them open for ever, and the run then ends
// with what they carried by then. Include only from async code.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error/result.h"
#include "base/runtime/sleep.h"
#include "platform/process/process.h"

namespace vesk::platform::process {

// How long the pipes may stay open after the child has ended.
inline constexpr std::chrono::milliseconds kPipeGrace{200};

// The pace each pipe is read at while the child runs (see above).
inline constexpr std::int64_t kReadBurstBytes = std::int64_t{8} << 20;
inline constexpr std::int64_t kReadBytesPerInterval = 8 * 1024;
inline constexpr std::chrono::milliseconds kReadInterval{1};
inline constexpr std::int64_t kReadBytesPerResume = std::int64_t{256} << 10;
inline constexpr std::int64_t kReadFloorBytes = 16 * 1024;

struct OutputCaps {
  std::size_t stdout_bytes = 0;
  std::size_t stderr_bytes = 0;
};

struct CappedOutput {
  ExitStatus status;
  // At most the caps: the first bytes the program wrote.
  std::string out;
  std::string err;
  // More bytes came than the cap kept.
  bool out_cut = false;
  bool err_cut = false;
  // It ran in a network namespace of its own (Child::own_network()): no
  // network, loopback included.
  bool own_network = false;
};

struct CappedRun {
  // Absent when the limit came first; the group was killed.
  std::optional<CappedOutput> output;
  bool timed_out() const { return !output.has_value(); }
};

// Starts `options` (its stdout and stderr are piped whatever the options
// say; the rest applies as in spawn()) and awaits its end and the end of
// both pipes (at most kPipeGrace after its end), at most `limit` on
// `sleeper`; a child that ended within `limit` is not timed out. A failed start is the error of
// spawn() (ProcessErrc::Spawn, whose cause is the system's text); a pipe
// that fails while read is ProcessErrc::Io with the system's text.
boost::asio::awaitable<Result<CappedRun>> run_capped(SpawnOptions options, OutputCaps caps,
                                                     runtime::Sleeper& sleeper, std::chrono::milliseconds limit);

}  // namespace vesk::platform::process
