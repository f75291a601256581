#pragma once
// agent.inspect.exec: runs one diagnostic program the local inspection
// policy allows and returns its exit code and the start of its output. The
// program is started directly (never through a shell) with its input on
// /dev/null, in a process group of its own that is killed at the time limit
// (at most 5 s). Include only from async code.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/sleep.h"
#include "platform/fs/held_folder.h"
#include "platform/process/control_group.h"
#include "client-core/command/command.h"
#include "client-core/handlers/handler.h"
#include "host-agent/inspect-exec/exec_rules.h"
#include "host-agent/inspect/state.h"
#include "json/core/record.h"

namespace vesk::inspect_exec {

inline constexpr std::chrono::milliseconds kMaxRunTime{5000};
// The user inspected programs run as when VESK_INSPECT_USER is unset: a
// system user of its own, which the packaging creates.
inline constexpr std::string_view kDefaultInspectUser = "vesk-inspect";
inline constexpr std::size_t kStdoutCap = 100000;
inline constexpr std::size_t kStderrCap = 50000;
// The memory each process of a run may take when
// VESK_INSPECT_MAX_MEMORY_BYTES is unset, and the values it may give.
inline constexpr std::uint64_t kDefaultMaxMemoryBytes = std::uint64_t{512} << 20;
inline constexpr std::uint64_t kLeastMaxMemoryBytes = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kMostMaxMemoryBytes = std::uint64_t{1} << 40;
// The memory of a run as a whole, all its processes and what no process's
// own bound counts: this many times one process's bound. Room past that
// bound, so that one process reaching it gets its own error ("memory
// exhausted") rather than the kernel's end of the whole run, whatever else
// it holds that its bound does not count (its stack, kernel memory).
inline constexpr std::uint64_t kWholeRunMemoryShares = 2;
// The processor time of a run as a whole, all its processes together: one
// processor's worth in each period of its group's quota, where the kernel
// offers the cpu controller. Whatever else the machine runs comes first in
// any case: a run is in the idle scheduling class.
inline constexpr std::uint64_t kRunCpuQuotaUs = platform::process::kCpuPeriodUs;
// The largest file a run may write when VESK_INSPECT_MAX_FILE_BYTES is
// unset (64 MiB: a till's disk keeps its room), and the values it may give.
inline constexpr std::uint64_t kDefaultMaxFileBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kLeastMaxFileBytes = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMostMaxFileBytes = std::uint64_t{1} << 40;

// The memory bound VESK_INSPECT_MAX_MEMORY_BYTES gives: a decimal number of
// bytes from kLeastMaxMemoryBytes to kMostMaxMemoryBytes; unset or any other
// value keeps the default.
std::uint64_t max_memory_from(const std::optional<std::string>& setting);
// The file-size bound VESK_INSPECT_MAX_FILE_BYTES gives, by the same rule
// from kLeastMaxFileBytes to kMostMaxFileBytes.
std::uint64_t max_file_from(const std::optional<std::string>& setting);

struct InspectExecPayload {
  std::string command;
  // Passed one by one, no shell parsing; null is refused.
  std::vector<std::string> args;
  // The working folder; null means absent.
  std::optional<std::string> cwd;
  // The requested limit; null means absent; above kMaxRunTime counts as it.
  std::optional<std::uint64_t> timeout_ms;
};
inline auto json_describe(json::Of<InspectExecPayload>) {
  return json::record<InspectExecPayload>("InspectExecPayload", json::required("command", &InspectExecPayload::command),
                                          json::optional("args", &InspectExecPayload::args),
                                          json::optional("cwd", &InspectExecPayload::cwd),
                                          json::optional("timeout_ms", &InspectExecPayload::timeout_ms));
}

struct ExecContext {
  inspect::SharedInspectState state;
  // Times the run; must outlive the handler.
  runtime::Sleeper* sleeper = nullptr;
  // Final forms of the working folder and path arguments.
  Canonicalise canonicalise = canonicalise_with_system;
  // Who the programs run as: a user name or "<uid>:<gid>", looked up at each
  // run. A user that does not exist, root, the agent's own user, one with a
  // login shell, or one that runs processes outside the agent's run groups
  // when the run starts refuses the run.
  std::string inspect_user = std::string(kDefaultInspectUser);
  // The memory each process of a run may take (its heap and private
  // writable mappings), and kWholeRunMemoryShares times that for the run as
  // a whole (its control group's bound, with no swap). A program past its
  // own ends with its own error; a run past the whole is ended by the
  // kernel; either is answered as any other.
  std::uint64_t max_memory_bytes = kDefaultMaxMemoryBytes;
  // The largest file a run may write; a write past it fails with the
  // program's own error.
  std::uint64_t max_file_bytes = kDefaultMaxFileBytes;
  // Where each run's control group is made (prepare_inspection); null, or
  // one that cannot make groups, refuses every run.
  std::shared_ptr<platform::process::RunGroups> run_groups;
};

// The file in the state folder that keeps the key marking this agent
// instance's run groups: made at the first start, kept afterwards.
inline constexpr std::string_view kRunGroupKeyName = "run-group-key.txt";

// The key marking this agent instance's run groups, read from
// kRunGroupKeyName in `state_folder` (held under the instance lock); a new
// random one written there first (temporary file, flushed, renamed) when
// there is none, or none that could mark a group. Errors name the file.
Result<std::string> run_group_key(const platform::fs::HeldFolder& state_folder);

// What the agent does for inspection once at start, under the instance
// lock, before its first run and before it starts any other process: ends
// what the run groups an earlier life of this instance left still hold
// (those carrying its key, from `state_folder`) and removes those groups
// (and nothing of anyone else's: no other instance's group, no process
// outside them, whatever its user); removes the git homes an earlier life
// of this instance left (those named with its key); and readies the places of the runs' control groups (`cgroup_root`:
// "/" on the machine). What fails is logged; the groups say why they cannot
// be made.
std::shared_ptr<platform::process::RunGroups> prepare_inspection(const platform::fs::HeldFolder& state_folder,
                                                                const std::filesystem::path& cgroup_root = "/");

// The body: preamble, payload, allow-list, deny patterns, working folder,
// path arguments (relative ones against the working folder, or the agent's
// own when none is given), git screening, then the run as the inspection
// user without any capability, in a process namespace of its own, confined
// by the kernel to executing what the allow-list names and writing beneath
// the allowed folders, each held by the trusted walk (with a network
// namespace of its own where the kernel cannot scope its abstract sockets,
// platform::process::Confinement), with an environment of its own (PATH and
// LANG as the agent has them, HOME, USER and LOGNAME of the inspection user:
// nothing of the agent's settings); a listed program that is no script
// starts nothing more, and nothing run may set a set-id mode, use the
// kernel's key store or make a namespace of its own. The run is bounded as
// a whole by a control group of its own (memory with its socket buffers, no
// swap, processes, processor time), made before the start and removed
// after it, runs in the idle scheduling class, and ends at its time limit
// and with the agent: its first process, which stays the agent's user so
// that no right is needed to end it, is killed then, and gets SIGKILL when
// the agent ends. A kernel without Landlock, an agent that lacks the rights
// of the start (named), an inspection user that does not exist, is root,
// is the agent's own user, has a login shell or runs processes outside the
// agent's runs (named), and control groups that cannot be made (why) are
// named together in one refusal; an allowed folder whose way someone other
// than root and its owner could change (the step named), a step of the
// confined start that fails, and a listed entry that the gateway or anyone
// but root could change each refuse too ("exec-unconfined: ", terminal);
// nothing starts
// then, and neither does it when the inspection user already holds the
// processes a run may ("exec-process-bound: ", terminal). git runs without
// the agent user's own configuration, in an empty home it cannot write.
// Each process of the run may take at most `max_memory_bytes`, and the run
// as a whole kWholeRunMemoryShares times that; a file it writes at most
// `max_file_bytes`.
// Refusals are terminal failures with
// their code; a failed start ("exec-spawn-error: "), a failed
// read ("exec-wait-error: ") and the time limit ("exec-timed-out: cap=<n>ms")
// are retryable. A non-zero exit code is a success.
boost::asio::awaitable<handlers::HandlerOutput> inspect_exec_run(const ExecContext& context,
                                                                 const command::DeviceCommand& command,
                                                                 log::PeerLog log = {});

class InspectExecHandler final : public handlers::CommandHandler {
 public:
  explicit InspectExecHandler(ExecContext context) : context_(std::move(context)) {}
  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch dispatch) override {
    return inspect_exec_run(context_, command, std::move(dispatch.log));
  }

 private:
  ExecContext context_;
};

// The captured bytes as text: ill-formed UTF-8 replaced by U+FFFD, then cut
// to at most `cap` bytes without splitting a character.
std::string output_text(std::string_view bytes, std::size_t cap);

}  // namespace vesk::inspect_exec
