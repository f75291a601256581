#include "host-agent/maintenance/remote_assist.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <utility>

#include "base/log/log.h"
#include "base/runtime/blocking.h"
#include "base/text/ascii.h"
#include "base/text/decimal.h"
#include "base/text/proc_stat.h"
#include "base/text/utf8.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "host-agent/maintenance/log_target.h"
#include "json/core/reader.h"
#include "json/core/record.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/fs.h"
#include "platform/fs/root_only.h"
#include "platform/fs/trusted_walk.h"
#include "platform/identity/console_user.h"
#include "platform/identity/identity.h"
#include "platform/identity/rights.h"
#include "platform/process/confine.h"
#include "platform/process/process.h"
#include "platform/process/trusted_program.h"
#include "client-core/later-release/later_release.h"

namespace vesk::maintenance {
namespace {

namespace asio = boost::asio;
using handlers::HandlerOutput;

enum class RemoteAssistErrc { NoConsole, Launch, Supersede };
constexpr std::string_view error_domain(RemoteAssistErrc) { return "remote_assist"; }

std::string_view trim_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

Error launch_error(std::string text) { return Error(RemoteAssistErrc::Launch, std::move(text)); }

// The user's own environment, as a login would start it.
std::vector<std::string> user_environment(const passwd& user) {
  std::vector<std::string> env;
  env.push_back(std::string("HOME=") + user.pw_dir);
  env.push_back(std::string("USER=") + user.pw_name);
  env.push_back(std::string("LOGNAME=") + user.pw_name);
  env.push_back(std::string("SHELL=") + (user.pw_shell && *user.pw_shell ? user.pw_shell : "/bin/sh"));
  env.push_back(user.pw_uid == 0 ? "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                                 : "PATH=/usr/local/bin:/usr/bin:/bin");
  return env;
}

}  // namespace

std::string signaling_base(std::string_view url, std::string_view session_id) {
  std::string_view base = url.substr(0, url.find('?'));
  base = trim_slashes(base);
  if (!session_id.empty() && base.size() >= session_id.size() &&
      base.substr(base.size() - session_id.size()) == session_id) {
    base.remove_suffix(session_id.size());
    base = trim_slashes(base);
  }
  return std::string(base);
}

std::optional<std::filesystem::path> find_sidecar(const std::filesystem::path& install_dir) {
  for (std::string_view name : {kSidecarName, kOlderSidecarName}) {
    for (std::string_view suffix : {".exe", ""}) {
      const std::filesystem::path candidate = install_dir / (std::string(name) + std::string(suffix));
      std::error_code ec;
      if (std::filesystem::exists(std::filesystem::status(candidate, ec))) return candidate;
    }
  }
  return std::nullopt;
}

namespace {

// What tells one process from any later one with its pid: the kernel's
// start time of the process (clock ticks since boot) and the boot itself.
struct ProcessMark {
  std::uint64_t start_time = 0;
  std::string boot_id;
};

// /proc files the kernel writes: a stat line is a few hundred bytes, the
// boot id 37.
constexpr std::uint64_t kProcFileMaxBytes = 4096;

Error supersede_error(std::string text) { return Error(RemoteAssistErrc::Supersede, std::move(text)); }

Result<std::string> boot_id(const std::filesystem::path& proc_root) {
  const std::filesystem::path file = proc_root / "sys/kernel/random/boot_id";
  Result<std::string> read = platform::fs::read_file(file, kProcFileMaxBytes);
  if (!read.ok()) return supersede_error("read " + file.string() + " failed: " + read.error().message());
  std::string id = std::move(*read);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  if (id.empty()) return supersede_error(file.string() + " is empty");
  return id;
}

// The mark of the process `pid` now; NotFound-like (an empty optional)
// when no process has that pid.
Result<std::optional<ProcessMark>> process_mark(pid_t pid, const std::filesystem::path& proc_root) {
  const std::filesystem::path file = proc_root / std::to_string(pid) / "stat";
  Result<std::string> read = platform::fs::read_file(file, kProcFileMaxBytes);
  if (!read.ok()) {
    if (read.error().is(platform::fs::FsErrc::NotFound)) return std::optional<ProcessMark>();
    return supersede_error("read " + file.string() + " failed: " + read.error().message());
  }
  // Field 22: the start time, in clock ticks since boot.
  if (const std::optional<std::uint64_t> ticks = text::proc_stat_number(*read, 22)) {
    VESK_ASSIGN_OR_RETURN(std::string boot, boot_id(proc_root));
    return std::optional<ProcessMark>(ProcessMark{.start_time = *ticks, .boot_id = std::move(boot)});
  }
  return supersede_error(file.string() + " has no start time");
}

// The control group file of `pid` as the kernel gives it: one line per
// hierarchy (one under cgroup v2).
Result<std::string> control_group_of(pid_t pid, const std::filesystem::path& proc_root) {
  const std::filesystem::path file = proc_root / std::to_string(pid) / "cgroup";
  Result<std::string> read = platform::fs::read_file(file, kProcFileMaxBytes);
  if (!read.ok()) return supersede_error("read " + file.string() + " failed: " + read.error().message());
  return std::move(read).value();
}

// Whether every user id of `pid` (real, effective, saved, file system) is
// `uid`; absent when its status cannot be read (it has ended).
std::optional<bool> runs_as(pid_t pid, std::uint64_t uid, const std::filesystem::path& proc_root) {
  // A status is a few KiB, its list of groups included.
  constexpr std::uint64_t kStatusMaxBytes = 64 * 1024;
  Result<std::string> status = platform::fs::read_file(proc_root / std::to_string(pid) / "status", kStatusMaxBytes);
  if (!status.ok()) return std::nullopt;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    int seen = 0;
    for (std::uint64_t id = 0; ids >> id; ++seen) {
      if (id != uid) return false;
    }
    return seen == 4;
  }
  return false;
}

// The record's folder, held on a way only root and the place's owner may
// change; absent where the folder is not there (no main process was
// recorded, so no sidecar either).
Result<std::optional<platform::fs::HeldFolder>> hold_place(const SidecarRecordPlace& place) {
  platform::fs::TrustedWalkOptions walk;
  walk.user = place.owner;
  walk.allow_missing = true;
  Result<platform::fs::TrustedFolder> way = platform::fs::walk_trusted_folder(place.folder, walk);
  if (!way.ok()) {
    return supersede_error("the sidecar's record folder " + place.folder.string() + " cannot be trusted: " +
                           way.error().message());
  }
  if (!way->missing.empty()) return std::optional<platform::fs::HeldFolder>();
  platform::fs::HeldFolder held(std::move(way->folder), way->path);
  struct stat st {};
  if (::fstat(held.descriptor(), &st) != 0 || (st.st_uid != place.owner && st.st_uid != 0) ||
      (st.st_mode & 0022) != 0) {
    return supersede_error("the sidecar's record folder " + place.folder.string() + " may be changed by others");
  }
  return std::optional<platform::fs::HeldFolder>(std::move(held));
}

// `work` done as the place's owner: the agent itself when it is that user,
// else on a thread that has taken that user's identity for files.
template <typename F>
Result<void> as_owner(const SidecarRecordPlace& place, int folder, F&& work) {
  if (place.owner == ::geteuid()) return Result<void>(work());
  Result<platform::identity::FileIdentity> who = platform::identity::owner_identity(folder);
  if (!who.ok()) return supersede_error(who.error().message());
  who->uid = place.owner;
  Result<Result<void>> done = platform::identity::run_as_owner(*who, work);
  if (!done.ok()) return supersede_error("as the owner of " + place.folder.string() + ": " + done.error().message());
  return std::move(done).value();
}

}  // namespace

Result<void> record_sidecar(const SidecarRecordPlace& place, pid_t pid, uid_t uid, const ProgramIdentity& program,
                            const std::filesystem::path& proc_root) {
  VESK_ASSIGN_OR_RETURN(std::optional<ProcessMark> mark, process_mark(pid, proc_root));
  if (!mark) return supersede_error("the sidecar (pid " + std::to_string(pid) + ") ended before it was recorded");
  VESK_ASSIGN_OR_RETURN(std::string group, control_group_of(pid, proc_root));
  const SidecarRecord record{.pid = pid,
                             .start_time = mark->start_time,
                             .boot_id = std::move(mark->boot_id),
                             .uid = uid,
                             .control_group = std::move(group),
                             .device = program.device,
                             .inode = program.inode};
  VESK_ASSIGN_OR_RETURN(std::optional<platform::fs::HeldFolder> folder, hold_place(place));
  if (!folder) return supersede_error("the sidecar's record folder " + place.folder.string() + " is missing");
  const std::string text = json::to_text(record);
  return as_owner(place, folder->descriptor(), [&]() -> Result<void> {
    platform::fs::ReplaceOptions options;
    options.temp_prefix = std::string(kSidecarRecordName) + ".tmp";
    options.durable = true;
    options.mode = 0644;
    Result<void> written = folder->replace(std::string(kSidecarRecordName), text,
                                           platform::fs::ReaderBound(kSidecarRecordMaxBytes), options);
    // A failed flush of the folder comes after the rename: the record is there.
    if (written.ok() || written.error().is(platform::fs::FsErrc::SyncFolder)) return ok();
    return supersede_error(written.error().message());
  });
}

Result<int> end_recorded_sidecar(const SidecarRecordPlace& place, const std::filesystem::path& proc_root) {
  VESK_ASSIGN_OR_RETURN(std::optional<platform::fs::HeldFolder> folder, hold_place(place));
  // No folder: no main process recorded, no sidecar either.
  if (!folder) return 0;
  const std::string name(kSidecarRecordName);
  const std::string shown = (place.folder / kSidecarRecordName).string();
  Result<platform::fd::UniqueFd> file = platform::fs::open_file_at(folder->descriptor(), name, kSidecarRecordMaxBytes);
  if (!file.ok()) {
    if (file.error().is(platform::fs::FsErrc::NotFound)) return 0;
    return supersede_error("read " + shown + " failed: " + file.error().message());
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || (st.st_uid != place.owner && st.st_uid != 0) || (st.st_mode & 0022) != 0) {
    return supersede_error(shown + " may be changed by others");
  }
  Result<std::string> text = platform::fs::read_open_file(*file, kSidecarRecordMaxBytes);
  if (!text.ok()) return supersede_error("read " + shown + " failed: " + text.error().message());
  Result<SidecarRecord> record =
      later_release::read_store(kSidecarRecordName, [&] { return json::read_text<SidecarRecord>(*text); });
  if (!record.ok()) return supersede_error(shown + " unreadable: " + record.error().message());
  if (record->pid <= 0 || record->pid > std::numeric_limits<pid_t>::max()) {
    return supersede_error(shown + " names no sidecar (pid " + std::to_string(record->pid) + ")");
  }
  const auto pid = static_cast<pid_t>(record->pid);

  // Held first, judged after: a process judged by its pid and then
  // signalled by it could have ended and its pid gone to another meanwhile.
  platform::fd::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process) {
    if (errno == ESRCH) return 0;  // ended meanwhile
    return supersede_error("pidfd_open(" + std::to_string(pid) + ") failed: " + std::strerror(errno));
  }
  VESK_ASSIGN_OR_RETURN(std::optional<ProcessMark> now, process_mark(pid, proc_root));
  if (!now || now->start_time != record->start_time || now->boot_id != record->boot_id) return 0;
  // Still what the agent started: the user it was started as, in the
  // control group it was started in (its own unit under a service host),
  // whatever it runs by now (a script runs its interpreter, and a wrapper
  // becomes the program it execs).
  if (runs_as(pid, record->uid, proc_root) != true) return 0;
  Result<std::string> group = control_group_of(pid, proc_root);
  if (!group.ok() || *group != record->control_group) return 0;
  // Ending the console user's process takes CAP_KILL, raised for this call.
  // The error is taken inside: dropping the right again may change errno.
  const int failed = platform::identity::with_rights(platform::identity::kEndProcessRights, [&] {
    return ::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) == 0 ? 0 : errno;
  });
  if (failed != 0) {
    if (failed == ESRCH) return 0;  // ended by itself meanwhile
    return supersede_error("pidfd_send_signal(" + std::to_string(pid) + ") failed: " + std::strerror(failed));
  }
  Result<void> removed = as_owner(place, folder->descriptor(), [&] { return folder->remove(name); });
  if (!removed.ok()) log::warn(kLogTarget, "remote-assist sidecar record not removed: " + removed.error().message());
  return 1;
}

Result<uid_t> console_user(const std::filesystem::path& seats_dir) {
  if (const std::optional<uid_t> uid = platform::identity::console_user(seats_dir)) return *uid;
  return Error(RemoteAssistErrc::NoConsole, "no interactive console session");
}

// The agent holds the rights permitted only; the start raises them in the
// sidecar's child alone.
std::string rights_missing_to_switch_user() {
  return platform::identity::missing_rights(platform::identity::kIdentityRights);
}

void upsert_env_entry(std::vector<std::string>& entries, std::string_view name, std::string entry) {
  for (std::string& existing : entries) {
    const std::size_t eq = existing.find('=');
    if (eq == 0 || eq == std::string::npos) continue;
    if (text::ascii_iequals(text::to_utf8_lossy(std::string_view(existing).substr(0, eq)), name)) {
      existing = std::move(entry);
      return;
    }
  }
  entries.push_back(std::move(entry));
}

namespace {

// A sidecar's log past kRemoteAssistLogMaxBytes becomes its one
// predecessor ("<name>.1", an older one replaced) before the next sidecar
// starts. Best effort: a log that cannot be moved aside is appended to.
void cut_log_at(const platform::fs::HeldFolder& folder, const std::string& name) {
  Result<struct stat> st = folder.look(name);
  if (!st.ok() || !S_ISREG(st->st_mode)) return;
  if (static_cast<std::uint64_t>(st->st_size) <= kRemoteAssistLogMaxBytes) return;
  if (Result<void> moved = folder.rename(name, name + ".1"); !moved.ok()) {
    log::warn(kLogTarget, "remote-assist log not moved aside: " + moved.error().message());
  }
}

// The sidecar's log, opened for appending: by its name in the held folder
// of the health file, else in the fallback's folder held for the launch.
// Never through a link, and never waiting on a named pipe at its name.
Result<int> open_log(const ConsoleLaunch& launch) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_NOCTTY | O_NONBLOCK;
  platform::fs::HeldFolder folder = launch.log_folder;
  std::string name(kRemoteAssistLogName);
  if (!folder.held()) {
    Result<platform::fs::HeldFolder> fallback =
        platform::fs::HeldFolder::open_by_name(launch.fallback_log.parent_path(), true);
    if (!fallback.ok()) {
      return launch_error("create remote-assist log directory " + launch.fallback_log.parent_path().string() +
                          " failed: " + fallback.error().message());
    }
    folder = std::move(fallback).value();
    name = launch.fallback_log.filename().string();
  }
  cut_log_at(folder, name);
  Result<platform::fd::UniqueFd> log = folder.open_entry(name, kFlags, 0600);
  if (!log.ok()) {
    return launch_error("open(remote-assist.log=" + folder.path_of(name).string() + ") failed: " +
                        log.error().message());
  }
  return log->release();
}

}  // namespace

Result<std::uint32_t> spawn_in_console_session(const std::filesystem::path& program,
                                               const std::array<std::string, 9>& args,
                                               const std::optional<std::filesystem::path>& note_path,
                                               const ConsoleLaunch& launch, ProgramIdentity* started_from,
                                               uid_t* started_as) {
  // Who sits at the console.
  VESK_ASSIGN_OR_RETURN(const uid_t uid, launch.console_uid());
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  const int looked = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  if (found == nullptr) {
    return launch_error("getpwuid_r(uid=" + std::to_string(uid) + ") failed: " +
                        (looked != 0 ? std::strerror(looked) : "no such user"));
  }

  // The user's environment with the three settings of the sidecar.
  std::vector<std::string> env = user_environment(entry);
  upsert_env_entry(env, "DROVANE_FILE_TRANSFER_ENABLED", "DROVANE_FILE_TRANSFER_ENABLED=0");
  upsert_env_entry(env, "DROVANE_CLIPBOARD_ENABLED", "DROVANE_CLIPBOARD_ENABLED=0");
  const uid_t self = launch.own_uid();
  // The note lives beside the health file, in the agent's own folder, which
  // no other user may enter: only a sidecar running as the agent's user
  // could ever write it, so only that one is told where it is.
  if (note_path && self == uid) {
    const std::string note = note_path->string();
    if (note.find('\0') != std::string::npos) return launch_error("VESK_AGENT_NOTE_PATH contains an interior NUL");
    upsert_env_entry(env, "VESK_AGENT_NOTE_PATH", "VESK_AGENT_NOTE_PATH=" + note);
  }

  // The identity switch. Without the right to switch, the sidecar could
  // only run as the agent's own user with the console user's HOME and USER:
  // not in that user's session at all. That is a launch failure, unless the
  // agent already is the console user.
  std::optional<platform::process::RunAs> run_as;
  const std::string missing = launch.rights_missing_to_switch();
  const bool may_switch = missing.empty();
  if (!may_switch && self != uid) {
    return launch_error("the agent (uid=" + std::to_string(self) +
                        ") cannot start a program as the console user (uid=" + std::to_string(uid) + "): it lacks " +
                        missing);
  }
  // Started as another user, the sidecar must be a program only root may
  // replace: one the agent's user (or another) could change would run that
  // user's code as the console user. As the agent's own user, root's or
  // that user's. The one judge either way; what it held is what starts and
  // what its record names, whatever the name leads to later.
  Result<platform::process::HeldProgram> held =
      platform::process::trusted_program(program.string(), std::nullopt, platform::process::judge_rule(uid));
  if (!held.ok() && held.error().is(platform::process::TrustedProgramErrc::Exposed)) {
    if (self != uid) {
      return launch_error("the sidecar " + program.string() + " would run as the console user (uid=" +
                          std::to_string(uid) + "), but " + held.error().message() +
                          ": install it where only root may change it (owned by root, not writable by group or "
                          "others, up to /)");
    }
    return launch_error("the sidecar " + program.string() + " would run as the agent's user (uid=" +
                        std::to_string(self) + "), but " + held.error().message() +
                        ": install it where only root or the agent's user may change it");
  }
  if (!held.ok()) {
    const Error& e = held.error();
    return launch_error("start(binary=" + program.string() + ", uid=" + std::to_string(uid) +
                        ") failed: " + (e.cause() != nullptr ? e.cause()->message() : e.message()));
  }
  if (may_switch) {
    std::optional<std::vector<gid_t>> groups = platform::identity::supplementary_groups(entry.pw_name, entry.pw_gid);
    if (!groups) return launch_error("getgrouplist(" + std::string(entry.pw_name) + ") failed");
    run_as = platform::process::RunAs{.uid = uid, .gid = entry.pw_gid, .groups = std::move(*groups)};
  }

  // The log: appended, never truncated, private to its owner.
  VESK_ASSIGN_OR_RETURN(const int log_fd, open_log(launch));

  // The start: an argument vector, no shell, detached in its own session.
  // Nobody waits for the sidecar, and the console user's session with it
  // goes on through a restart of the agent: an unattended start.
  platform::process::SpawnOptions options(platform::process::StartKind::Unattended);
  options.program = program.string();
  options.held = *held;
  options.args.assign(args.begin(), args.end());
  options.env = std::move(env);
  options.stdin_mode = platform::process::Stdio::Null;
  options.stdout_mode = platform::process::Stdio::Borrowed;
  options.stderr_mode = platform::process::Stdio::Borrowed;
  options.stdout_fd = log_fd;
  options.stderr_fd = log_fd;
  options.new_session = true;
  options.run_as = std::move(run_as);
  Result<pid_t> started = platform::process::spawn_unattended(options);
  ::close(log_fd);
  if (!started.ok()) {
    const Error& e = started.error();
    const std::string why = e.cause() != nullptr ? e.cause()->message() : e.message();
    return launch_error("start(binary=" + program.string() + ", uid=" + std::to_string(uid) + ") failed: " + why);
  }
  struct stat opened {};
  if (started_from != nullptr && ::fstat(held->fd(), &opened) == 0) {
    *started_from =
        ProgramIdentity{static_cast<std::uint64_t>(opened.st_dev), static_cast<std::uint64_t>(opened.st_ino)};
  }
  if (started_as != nullptr) *started_as = run_as ? run_as->uid : self;
  return static_cast<std::uint32_t>(*started);
}

asio::awaitable<HandlerOutput> remote_session_invite_run(const InviteContext& context,
                                                         const command::DeviceCommand& command, log::PeerLog log) {
  // The payload, all three fields given.
  Result<InvitePayload> read = json::read_value<InvitePayload>(command.payload);
  if (!read.ok()) co_return handlers::Invalid{"remote.session.invite payload invalid: " + read.error().message()};
  const InvitePayload& payload = *read;
  if (payload.session_id.empty() || payload.invite_token.empty() || payload.signaling_url.empty()) {
    co_return handlers::Invalid{"remote.session.invite missing one of: session_id, invite_token, signaling_url"};
  }

  // The sidecar beside the agent.
  std::optional<std::filesystem::path> dir = context.install_dir;
  if (!dir) {
    if (auto exe = platform::process::current_executable(); exe.ok() && exe->has_parent_path()) {
      dir = exe->parent_path();
    }
  }
  const std::optional<std::filesystem::path> sidecar = dir ? find_sidecar(*dir) : std::nullopt;
  if (!sidecar) {
    // The operator reads this to mend it: the file to install, by its full name.
    const std::string where = dir ? "install it as " + (*dir / kSidecarName).string()
                                  : "install it in the folder of the agent's program";
    co_return handlers::Failed{std::string(kSidecarName) + " binary not found: " + where};
  }

  // What is started where; never the token.
  const std::string base = signaling_base(payload.signaling_url, payload.session_id);
  log.info(kLogTarget, "remote.session.invite — spawning drovane-remote-assist-nq",
           {{"command_id", vesk::command::logged_id(command.id)},
            {"session_id", payload.session_id},
            {"binary", sidecar->string()},
            {"signaling", base}});

  // One sidecar at a time: the earlier ones end first. A record earlier
  // releases left in the health file's folder, which any process of the
  // agent's user may write, grants nothing: it goes unread.
  const auto end_earlier = [&]() -> Result<int> {
    if (context.launch.log_folder.held()) {
      Result<void> gone = context.launch.log_folder.remove(std::string(kSidecarRecordName));
      if (!gone.ok() && !gone.error().is(platform::fs::FsErrc::NotFound)) {
        log::warn(kLogTarget, "an earlier release's remote-assist sidecar record not removed: " + gone.error().message());
      }
    }
    if (!context.record_place) return 0;
    return end_recorded_sidecar(*context.record_place, context.proc_root);
  };
  auto ending = runtime::run_blocking_or_here(context.blocking, end_earlier);
  const Result<int> ended = co_await std::move(ending);
  if (!ended.ok()) {
    log.warn(kLogTarget, "remote.session.invite — supersede kill failed (continuing)",
             {{"error", ended.error().message()}});
  } else if (*ended > 0) {
    log.info(kLogTarget, "remote.session.invite — superseded prior remote-assist sidecar(s)");
  }

  // The start in the console user's session.
  const std::array<std::string, 9> args = {"remote-session",      "--session-id",        payload.session_id,
                                           "--invite-token",      payload.invite_token,  "--signaling-url",
                                           base,                  "--max-duration-secs", "1800"};
  ProgramIdentity started_from;
  uid_t started_as = 0;
  const auto start = [&] {
    return spawn_in_console_session(*sidecar, args, context.note_path, context.launch, &started_from, &started_as);
  };
  auto starting = runtime::run_blocking_or_here(context.blocking, start);
  const Result<std::uint32_t> pid = co_await std::move(starting);
  if (!pid.ok()) {
    log.warn(kLogTarget, "remote.session.invite — interactive-session spawn failed",
             {{"command_id", vesk::command::logged_id(command.id)},
              {"binary", sidecar->string()},
              {"error", pid.error().message()}});
    co_return handlers::Failed{"spawn " + sidecar->string() + " failed: " + pid.error().message()};
  }
  // What the next invitation ends, and nothing else. Without a record no
  // later invitation can end this sidecar; it still ends by itself.
  if (context.record_place) {
    Result<void> recorded = record_sidecar(*context.record_place, static_cast<pid_t>(*pid), started_as, started_from,
                                           context.proc_root);
    if (!recorded.ok()) {
      log.warn(kLogTarget, "remote-assist sidecar not recorded: the next invitation cannot end it",
               {{"error", recorded.error().message()}});
    }
  }
  log.info(kLogTarget, "remote.session.invite — child spawned (interactive session)",
           {{"command_id", vesk::command::logged_id(command.id)}, {"pid", static_cast<std::int64_t>(*pid)}});
  json::Object result;
  result.push_back("binary", sidecar->string());
  result.push_back("pid", static_cast<std::int64_t>(*pid));
  result.push_back("session_id", payload.session_id);
  co_return handlers::Completed{json::Value(std::move(result))};
}

}  // namespace vesk::maintenance
