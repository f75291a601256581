#pragma once
// Starting outside programs: always an explicit argument vector (never a
// shell), an explicit environment or the small one (never the agent's own),
// each standard stream inherited, discarded or piped, and the child in a
// process group of its own so a time-out can kill everything it started.
// Every start says whether the agent waits for it (StartKind): an attended
// child ends with the agent, and with all it started with it; an unattended
// one outlives it. A child that runs for a
// long time beside coroutines (a module) is owned by AsyncChild
// (async_child.h), which also kills it when dropped.
//
// Every start as the agent's own user that is not confined (a module, the
// coding tool and all it runs, a model runtime and its downloads, a probe)
// runs apart from the agent: below a keeper of the agent's, as the second
// process of a process namespace of its own, with a mount namespace and a
// /proc of its own (and a user namespace of its own where the agent may
// not raise CAP_SYS_ADMIN, its uid and gid mapped to themselves). It can
// name no process outside its start: the agent and every other start are
// out of reach of its signals, prlimit, ptrace and scheduling calls, and
// their environment and memory out of reach of its /proc. A start as
// another user (run_as) is kept apart by its user; a confined one has
// namespaces of its own (Confinement). Where the namespaces cannot be made
// such a start is refused (ProcessErrc::Confine).
//
// The process must ignore SIGPIPE (the entry does), or a child that closes
// its input early kills the writer.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"
#include "platform/process/confinement.h"
#include "platform/process/control_group.h"
#include "platform/process/errors.h"
#include "platform/process/run_as.h"
#include "platform/process/trusted_program.h"

namespace vesk::platform::process {

// Borrowed: the descriptor given in SpawnOptions (stdin_fd, stdout_fd, stderr_fd),
// which the caller keeps and closes.
enum class Stdio { Inherit, Null, Pipe, Borrowed };

// Why this process may not give a confined program the namespaces it
// makes for it (process and IPC, and network before kScopeAbi): a
// system-call filter refuses them, as the service's RestrictNamespaces=
// does, so that every run would be refused. Named with the kinds and the
// setting ("cannot give the program process and IPC namespaces of its own:
// Operation not permitted (the service needs RestrictNamespaces= to allow
// pid ipc)"), the same text a start refused at that step gives. Asked of
// the kernel without making any namespace and without any right. Absent
// when none is refused.
std::optional<std::string> refused_namespaces();

// The Landlock version the running kernel offers; 0 when it offers none
// (too old, or switched off at boot). A version set for a test
// (set_landlock_abi_for_test) counts up to the kernel's.
int landlock_abi();
// Whether the kernel can confine a child as Confinement says.
inline bool confinement_available() { return landlock_abi() >= kMinConfinementAbi; }

// The file a bare program name would run, looked up as execvp does on
// `search` (PATH's value; absent: PATH unset): the first regular file the
// agent may execute; absent when none. A name with "/" is returned as it is.
// The one look-up on PATH: a program found here is started only once
// trusted_program() has judged and opened it.
std::optional<std::filesystem::path> find_program(std::string_view name, std::optional<std::string_view> search);

// The folders of `search` (PATH's value; absent: PATH unset) as execvp
// reads them, in order: split at ':', an empty entry the current folder,
// an absent value the default "/bin:/usr/bin".
std::vector<std::filesystem::path> search_folders(std::optional<std::string_view> search);

// What becomes of a child when the agent ends: every start says which.
enum class StartKind {
  // The agent waits for it (a tool, a module, a probe, a run): it gets a
  // parent-death signal (SIGKILL), so that nothing the agent waits for
  // outlives it however it ends. Every child is made from one thread of
  // the platform's own that lives as long as the process (the kernel sends
  // the signal when the thread that made the child ends). The kernel sends
  // it only where this process may signal the child: a child started as
  // another user (`run_as`) misses it unless this process holds CAP_KILL in
  // effect then; a confined child gets it through its keeper, which is this
  // process's user (Confinement). What the child starts in turn does not
  // get it: one that is not confined has a keeper too (Child::waited), the
  // subreaper of all it starts, which ends that all with the program's
  // end (where this process takes back what starts leave,
  // take_back_orphans()), with a kill of the start and with the agent, and
  // the group of SpawnOptions::control_groups ends it with the group.
  Attended,
  // Nobody waits for it and it outlives the agent (the remote-assist
  // sidecar, a model download, a browser opened for a command that ends at
  // once): no parent-death signal and no group of the agent's, and under a
  // service host a unit of its own (use_unattended_host, unattended_host.h).
  // Started with spawn_unattended(), which reaps it when it ends.
  Unattended,
};

struct SpawnOptions {
  explicit SpawnOptions(StartKind start) : kind(start) {}

  StartKind kind;
  // The program's name: argv[0] and the name in messages. Without `held`
  // the start holds it itself through the one judge (trusted_program(), on
  // the PATH the child gets, for the agent's own user): nothing starts that
  // was not judged and opened, and a name nothing answers to is refused
  // (TrustedProgramErrc::NotFound).
  std::string program;
  // The program as its caller judged and opened it (trusted_program(),
  // hold_opened()): what was checked is what runs, even when its name has
  // been replaced since. A program is started from its descriptor; a script
  // ("#!") by its judged name once that is seen to lead to the held file, so
  // that its interpreter gets that name ($0) and no descriptor of it is left
  // open in the child.
  std::optional<HeldProgram> held;
  // argv[1...]; argv[0] is `program`.
  std::vector<std::string> args;
  // "NAME=value" entries. Absent: the small environment
  // (small_environment()), never the agent's own, which holds its secrets.
  // Its PATH, whoever gives it, reaches the child judged (judged_search()).
  std::optional<std::vector<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  // Makes the child the leader of a new process group (needed for kill_group).
  bool new_process_group = true;
  // The cgroup.procs files of the agent's own control groups the child
  // enters first, before anything else (an attended start's AttendedGroup,
  // control_group.h): ending that group ends the child with everything it
  // started, whatever session or process group they made. Open for
  // writing and borrowed until the start returns. A group the child cannot
  // enter refuses the start. Empty: none.
  std::vector<int> control_groups = {};
  // For Stdio::Borrowed streams.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // A new session (setsid): no controlling terminal, its own process group.
  // Wins over new_process_group.
  bool new_session = false;
  // Switches to this identity (groups, group, then user) before the exec;
  // needs the rights to do so.
  std::optional<RunAs> run_as;
  // Confines the child (see Confinement); needs `run_as`. A kernel without
  // confinement, a missing or root `run_as`, or any step of it that fails
  // refuses the start (ProcessErrc::Confine, the step and the system's text)
  // and nothing runs.
  std::optional<Confinement> confine;
};

// Where attended starts get their groups: from then on every attended start
// that is not confined (a confined run has a group and a process namespace
// of its own) is made in a new group of `groups` (RunGroups::make_attended,
// bounding nothing), which its owner ends with the child: Child::kill_group,
// Child::wait, the end of an AsyncChild. Named with the agent instance's
// key, so an agent killed outright has what its children left ended at its
// next start (RunGroups::remove_left_behind). Call once, at start, before
// the first start. Where no group can be made (none delegated), a start
// goes on with its parent-death signal and process group alone.
void use_attended_groups(std::shared_ptr<RunGroups> groups);

// Ends every attended start's group made since use_attended_groups() that
// is still there, with all its processes (RunGroups::end_attended): for
// the end of the agent's run, so nothing it waited for, nor what that
// started in a session of its own, outlives the stop. Nothing without
// groups.
void end_attended_starts();

// The environment a child gets unless its start names one: PATH (judged:
// judged_search()), LANG and HOME as the agent has them (those it has). The agent's own variables (a
// proxy with its password, the device's id, the gateway's address, tokens,
// state paths) reach only the starts that name them.
std::vector<std::string> small_environment();

struct ExitStatus {
  std::optional<int> code;    // normal exit
  std::optional<int> signal;  // killed by a signal
  bool success() const { return code == 0; }
  // "exit code 3" or "signal 9".
  std::string describe() const;
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  // Closes the pipes; reaps the child if it has already ended. A child that
  // is still running is left alone (detach() says so explicitly).
  ~Child();

  pid_t pid() const { return pid_; }
  // The child of this process the start made, which wait() reaps: for an
  // attended start that is not confined, the program's keeper, the
  // subreaper of all the program starts, which ends that all when the
  // program ends or the start is killed, then ends as the program did;
  // otherwise the program itself.
  pid_t waited() const { return waited_; }
  // The parent's ends of piped streams (invalid when not piped). Take them to
  // hand them to an event loop.
  fd::UniqueFd& stdin_pipe() { return stdin_; }
  fd::UniqueFd& stdout_pipe() { return stdout_; }
  fd::UniqueFd& stderr_pipe() { return stderr_; }

  // Blocks until the child ends.
  Result<ExitStatus> wait();
  // The status when the child has ended, else an empty optional.
  Result<std::optional<ExitStatus>> try_wait();
  // Sends `signal` to the child's whole process group (or the child alone
  // when it has none); SIGKILL also ends its attended group (all it
  // started, whatever session it made).
  void kill_group(int signal);
  // Gives up the child: it runs on, and is not waited for.
  void detach();
  // Whether the child is the first process of a network namespace of its
  // own (a confined start where the kernel cannot keep its abstract unix
  // sockets in, before kScopeAbi): it reaches no network, loopback
  // included, and sees only a loopback device that is down.
  bool own_network() const { return own_network_; }
  // The group of the agent's own the child was started in (an attended
  // start's, use_attended_groups()), for an owner that ends it later
  // (RunGroup::end()); absent when it has none. Otherwise wait() ends it
  // once the child has ended.
  std::optional<RunGroup> take_group() { return std::exchange(group_, std::nullopt); }

 private:
  friend Result<Child> spawn(const SpawnOptions& options);
  friend Result<pid_t> spawn_unattended(const SpawnOptions& options);

  Child() = default;
  // Either kind of start.
  static Result<Child> start(const SpawnOptions& options);

  pid_t pid_ = -1;
  pid_t waited_ = -1;
  bool reaped_ = false;
  bool own_group_ = false;
  bool own_network_ = false;
  fd::UniqueFd stdin_;
  fd::UniqueFd stdout_;
  fd::UniqueFd stderr_;
  std::optional<RunGroup> group_;
};

// Starts the program. The error names the program and the system error; when
// the start itself failed, its cause is the system's text alone ("No such
// file or directory"), for callers that word their own message.
//
// A child gets no open descriptor of the agent beyond its three streams.
// An unattended start (StartKind::Unattended) is refused here: it goes
// through spawn_unattended().
Result<Child> spawn(const SpawnOptions& options);

// Starts a program that nobody waits for (StartKind::Unattended, else
// refused): as spawn() does, then a small thread of its own reaps it when it
// ends, so it never lingers as a zombie. Its process id.
Result<pid_t> spawn_unattended(const SpawnOptions& options);

struct RunOutput {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
  // The output passed `max_output_bytes`: out and err hold what came up to
  // it, and the process group was killed.
  bool output_cut = false;
};

// Runs the program to its end: writes `input` to its standard input (when
// piped), collects piped output, and when `timeout` passes first kills its
// process group and reports timed_out, whatever its streams are (inherited,
// discarded, piped or closed early by the child). With `max_output_bytes`,
// what it collects of both streams together stops there: the program chooses
// how much it prints, so once it prints more its process group is killed and
// output_cut reported. Blocking: call it from the blocking pool, never from
// an event loop thread.
Result<RunOutput> run(const SpawnOptions& options, std::string_view input = {},
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                      std::optional<std::size_t> max_output_bytes = std::nullopt);

// Test seams. The Landlock version a confined start uses instead of the
// kernel's, when that is lower (absent: the kernel's); a start then confines
// as a kernel of that version would.
void set_landlock_abi_for_test(std::optional<int> abi);
// Whether starts as this process's own user run apart from it (true unless
// set): a test that starts the agent program itself, as its service host
// or a person would, starts it in its own namespaces.
void set_apart_for_test(bool apart);
// How the forked start path clears the agent's descriptors: as on this
// kernel, as on one without close_range, or as on one without close_range
// and without /proc.
enum class DescriptorSweepForTest { Kernel, NoCloseRange, NoCloseRangeNoProc };
void set_descriptor_sweep_for_test(DescriptorSweepForTest sweep);

// The absolute path of the running program.
Result<std::filesystem::path> current_executable();

// The name the running program was started by, as its starter handed it to
// the system (a link's name, where it was started through one), made
// absolute against the working folder; absent when the system kept none.
// current_executable() is where that name led.
std::optional<std::filesystem::path> started_name();

}  // namespace vesk::platform::process
