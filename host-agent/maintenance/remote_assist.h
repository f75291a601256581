#pragma once
// remote.session.invite: ends the sidecar it started last, if that one
// still runs, then starts the sidecar (a separate program whose command
// line is its contract) in the session of the user at the console,
// detached from the agent, with its output appended to remote-assist.log.
// The invitation token travels on the sidecar's command line, as the
// sidecar expects it; it is never logged. Include only from async code.

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "client-core/command/command.h"
#include "client-core/handlers/handler.h"
#include "json/core/record.h"
#include "platform/fs/held_folder.h"
#include "platform/identity/console_user.h"

namespace vesk::runtime {
class BlockingPool;
}

namespace vesk::maintenance {

inline constexpr std::string_view kSidecarName = "vesk-drovane-remote-assist-nq";
inline constexpr std::string_view kOlderSidecarName = "drovane-remote-assist-nq";

// The payload; the run refuses any of the first three empty.
struct InvitePayload {
  std::string session_id;
  std::string invite_token;
  std::string signaling_url;
  std::optional<std::string> expires_at;
  std::optional<std::string> operator_workspace_url;
};
inline auto json_describe(json::Of<InvitePayload>) {
  return json::record<InvitePayload>("RemoteSessionInvitePayload",
                                     json::required("session_id", &InvitePayload::session_id),
                                     json::required("invite_token", &InvitePayload::invite_token),
                                     json::required("signaling_url", &InvitePayload::signaling_url),
                                     json::optional("expires_at", &InvitePayload::expires_at),
                                     json::optional("operator_workspace_url", &InvitePayload::operator_workspace_url));
}

// `url` cut at its first "?", without trailing "/"; then without a trailing
// `session_id` and the "/" before it.
std::string signaling_base(std::string_view url, std::string_view session_id);

// The sidecar beside the agent: kSidecarName then kOlderSidecarName, each
// with ".exe" first; the first whose metadata can be read.
std::optional<std::filesystem::path> find_sidecar(const std::filesystem::path& install_dir);

// What the agent keeps of the sidecar it started last: enough to tell that
// sidecar's process from any other that later has its pid (the kernel's
// start time of the process, field 22 of /proc/<pid>/stat, and the boot it
// ran in), and to show it is still what the agent started (whom it runs as,
// its control group: the unit of its own a service host starts it in).
// Nothing else is ever ended.
// The program file a sidecar was started from, kept in the record for the
// releases that still judge by it.
struct ProgramIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct SidecarRecord {
  std::int64_t pid = 0;
  std::uint64_t start_time = 0;
  std::string boot_id;
  // The user it was started as, and its control group as /proc/<pid>/cgroup
  // gave it once it ran.
  std::uint64_t uid = 0;
  std::string control_group;
  // The program's file at the start; written for earlier releases, which
  // judge by it. The process is known by the fields above.
  std::optional<std::uint64_t> device;
  std::optional<std::uint64_t> inode;
};
inline auto json_describe(json::Of<SidecarRecord>) {
  return json::record<SidecarRecord>("SidecarRecord", json::required("pid", &SidecarRecord::pid),
                                     json::required("start_time", &SidecarRecord::start_time),
                                     json::required("boot_id", &SidecarRecord::boot_id),
                                     json::required("uid", &SidecarRecord::uid),
                                     json::required("control_group", &SidecarRecord::control_group),
                                     json::optional("device", &SidecarRecord::device),
                                     json::optional("inode", &SidecarRecord::inode));
}
inline constexpr std::string_view kSidecarRecordName = "remote-assist-sidecar.json";
// A record is a few hundred bytes; anything past this is not one.
inline constexpr std::uint64_t kSidecarRecordMaxBytes = 4096;

// Where the record is kept: beside the record of the agent's main process,
// in a folder only its owner (root; a test names its own user) and root may
// change, where nothing the agent starts may write. The agent writes and
// removes it there as that owner. Earlier releases kept it in the health
// file's folder, which every process of the agent's user may write: a
// record there is never read, only removed.
struct SidecarRecordPlace {
  std::filesystem::path folder;
  uid_t owner = 0;
};

// Records `pid` (under `proc_root`), started as `uid` from the file
// `program`, as the sidecar just started, replacing the record of an
// earlier one.
Result<void> record_sidecar(const SidecarRecordPlace& place, pid_t pid, uid_t uid, const ProgramIdentity& program,
                            const std::filesystem::path& proc_root = "/proc");

// Ends (SIGKILL) the sidecar the record at `place` names, only while that
// very process runs and is still what the agent started: held by a pidfd,
// its start time and boot as recorded, running as the recorded user in the
// recorded control group, whatever it runs by now (a script's
// interpreter, the program a wrapper execs, a file since replaced on
// disk); the signal goes through the pidfd, so a reused pid is never hit.
// The record goes once its sidecar was ended. The number ended (0 or 1): 0
// without a record, or when it no longer names that sidecar. An error when
// the record or the process's state cannot be read, or when the record's
// folder or file may be changed by anyone but root and the place's owner
// (never taken for "not the sidecar").
Result<int> end_recorded_sidecar(const SidecarRecordPlace& place, const std::filesystem::path& proc_root = "/proc");

// The user at the console, by the platform's one rule
// (platform::identity::console_user: the uid of the session active on seat0,
// whatever its account). Fails with "no interactive console session" when
// nobody is active there.
Result<uid_t> console_user(const std::filesystem::path& seats_dir = platform::identity::kSeatsFolder);

// Replaces the first entry whose name (before its first "=") matches `name`
// without regard to ASCII case, else appends. Entries without a name are
// never matched.
void upsert_env_entry(std::vector<std::string>& entries, std::string_view name, std::string entry);

// Why this process may not take another user's identity (CAP_SETUID and
// CAP_SETGID, which it holds permitted and raises only in the start that
// switches): the missing rights and where they went
// (identity::missing_rights); empty when it may.
std::string rights_missing_to_switch_user();

// The sidecar's log, appended to, in the folder of the health file.
inline constexpr std::string_view kRemoteAssistLogName = "remote-assist.log";
// The sidecar writes its log itself; past this many bytes it is moved aside
// as its one predecessor ("remote-assist.log.1") before the next sidecar
// starts, and packaging's logrotate rule cuts it by size between starts.
inline constexpr std::uint64_t kRemoteAssistLogMaxBytes = std::uint64_t{16} << 20;

struct ConsoleLaunch {
  std::function<Result<uid_t>()> console_uid = [] { return console_user(); };
  // Who the agent runs as (its effective uid), and why it may not switch
  // to another user (empty when it may).
  std::function<uid_t()> own_uid = [] { return ::geteuid(); };
  std::function<std::string()> rights_missing_to_switch = rights_missing_to_switch_user;
  // The health file's folder, held since the start: the log is
  // kRemoteAssistLogName there, opened by its name in the held folder.
  platform::fs::HeldFolder log_folder;
  // Where the log goes when no folder is held (the state folder's
  // logs/remote-assist.log).
  std::filesystem::path fallback_log;
};

// Starts `program` with `args` as the console user (switching identity when
// the agent may; without that right only when the agent already is that
// user, else the launch fails naming both uids and the missing rights), in
// a new session, input /dev/null, output and errors appended to the log,
// environment from the user's password entry plus
// DROVANE_FILE_TRANSFER_ENABLED=0, DROVANE_CLIPBOARD_ENABLED=0 and, for a
// sidecar that runs as the agent's own user (the only one that may write
// into the agent's folder), VESK_AGENT_NOTE_PATH. Returns the process id;
// the child is reaped when it ends. The error text names the failing step.
// The program is opened once (never waiting on a named pipe at its name)
// and started from that descriptor; `started_from`, when given, gets the
// file's identity, and `started_as` the user it runs as.
Result<std::uint32_t> spawn_in_console_session(const std::filesystem::path& program,
                                               const std::array<std::string, 9>& args,
                                               const std::optional<std::filesystem::path>& note_path,
                                               const ConsoleLaunch& launch,
                                               ProgramIdentity* started_from = nullptr, uid_t* started_as = nullptr);

struct InviteContext {
  // The agent note beside the health file, handed to a sidecar of the
  // agent's own user.
  std::optional<std::filesystem::path> note_path;
  // The folder searched for the sidecar; absent: the agent's own folder.
  std::optional<std::filesystem::path> install_dir;
  std::filesystem::path proc_root = "/proc";
  // Where the record of the sidecar started last is kept; absent (or where
  // its folder is missing: no service host recorded the agent's main
  // process) no record is kept and an invitation ends no earlier sidecar.
  std::optional<SidecarRecordPlace> record_place;
  ConsoleLaunch launch;
  // Takes the end of the earlier sidecar and the start, which wait on
  // processes and on the service's unit; null takes them on the calling
  // thread.
  runtime::BlockingPool* blocking = nullptr;
};

boost::asio::awaitable<handlers::HandlerOutput> remote_session_invite_run(const InviteContext& context,
                                                                          const command::DeviceCommand& command,
                                                                          log::PeerLog log = {});

class RemoteSessionInviteHandler final : public handlers::CommandHandler {
 public:
  explicit RemoteSessionInviteHandler(InviteContext context) : context_(std::move(context)) {}
  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch dispatch) override {
    return remote_session_invite_run(context_, command, std::move(dispatch.log));
  }

 private:
  InviteContext context_;
};

}  // namespace vesk::maintenance
