#pragma once
// The control groups that bound a confined run as a whole: all of its
// memory (also what no per-process limit counts: shared mappings, memory
// counted as stack, socket buffers, which belong to no process), with no
// swap, the number of its processes, and its processor time. Each run gets a group of its own,
// made below the agent's own group (one the service host delegates to the
// agent, or one root may write), entered by the run's first process before
// its program starts, and removed once the run has ended. The kernel then
// ends a run that reaches its bound (the out-of-memory killer within the
// group, a fork refused), never anything outside it.
//
// On the unified hierarchy (cgroup v2) a group holding processes cannot
// hand controllers to groups below it: once, at start, the agent moves
// itself into a leaf of its own and enables the memory and pids
// controllers (and cpu, where offered) for the groups beside that leaf.
// Where the controllers are mounted on hierarchies of their own (cgroup
// v1), a run has a group in each.
//
// Every place is looked up below a root folder: "/" on the machine; a
// plain folder tree standing for it in tests (its proc/self/cgroup,
// proc/self/mountinfo and the mount points they name).

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"

namespace vesk::platform::process {

// Unavailable: no group can be made for a run (the text says why). Make:
// a run's group could not be made or bounded. Remove: a run's group
// could not be removed.
enum class GroupErrc { Unavailable, Make, Remove };
constexpr std::string_view error_domain(GroupErrc) { return "platform::process::control_group"; }

// What bounds one run as a whole.
struct GroupBounds {
  // Memory, swap excluded and refused (memory.max and memory.swap.max of
  // 0; memory.limit_in_bytes and memory.memsw.limit_in_bytes on v1). With
  // `processes` also 0, the group bounds nothing (an attended start's, made
  // only to end a tree as a whole).
  std::uint64_t memory_bytes = 0;
  // Processes and threads at once (pids.max).
  unsigned processes = 0;
  // Processor time in each kCpuPeriodUs, all processes together (cpu.max,
  // cpu.cfs_quota_us), where the cpu controller is offered; 0: none.
  std::uint64_t cpu_quota_us = 0;
};

// The period of a run's processor-time quota.
inline constexpr std::uint64_t kCpuPeriodUs = 100000;

// The agent's own group in one hierarchy that holds a controller a run
// needs.
struct GroupPlace {
  // Below the root folder.
  std::filesystem::path folder;
  // The unified hierarchy, where one group holds both controllers.
  bool unified = false;
  bool memory = false;
  bool pids = false;
  // Offered where it can be: a kernel without the cpu controller holds a
  // run by its scheduling class alone.
  bool cpu = false;
};

// Where the agent's own groups of the memory, pids and cpu controllers are, as
// the process's cgroup file and mount table under `root` say. The error
// (GroupErrc::Unavailable) names what is missing.
Result<std::vector<GroupPlace>> own_group_places(const std::filesystem::path& root);

// The name of the agent's own leaf on the unified hierarchy.
inline constexpr std::string_view kAgentLeaf = "vesk-agent";
// Run groups are named this, then the agent instance's key, "-", the
// agent's process id, "-" and a count. The key is what tells an agent's own
// groups from others': a process id is shared with agents in other process
// namespaces and is used again once a process has ended.
inline constexpr std::string_view kRunGroupPrefix = "vesk-inspect-";

// An attended start's group (use_attended_groups, process.h) is named the
// same way with this prefix.
inline constexpr std::string_view kAttendedGroupPrefix = "vesk-attended-";

// Whether `key` can mark an agent instance's run groups: 16 to 64
// lowercase hexadecimal digits (no "-", so a name splits one way only).
bool valid_instance_key(std::string_view key);

// The names of the attended starts' groups an agent made in this life and
// has not removed yet (RunGroups::end_attended).
struct AttendedLedger;

// One run's group, in each hierarchy. Removed when dropped (see remove()).
class RunGroup {
 public:
  RunGroup(RunGroup&&) noexcept = default;
  RunGroup& operator=(RunGroup&&) noexcept = delete;
  RunGroup(const RunGroup&) = delete;
  ~RunGroup();

  // The groups' cgroup.procs files, open for writing: the run's first
  // process writes "0" into each before its program starts, which moves it
  // there (with what it starts afterwards). Held by this object.
  std::vector<int> entry_descriptors() const;
  // The name of the group (the same in each hierarchy).
  const std::string& name() const { return name_; }
  // Removes the groups. Call once the run's processes have all ended: the
  // first process of a process namespace is reaped only after everything
  // else in the namespace. GroupErrc::Remove with the system's text when a
  // group stays (it carries this agent instance's key, and the instance's
  // next start removes it).
  Result<void> remove();
  // Ends every process the groups hold (cgroup.kill on the unified
  // hierarchy, SIGKILL to each listed process otherwise), whatever session
  // or process group each made, then removes the groups as remove() does.
  Result<void> end();

 private:
  friend class RunGroups;
  struct Member {
    fd::UniqueFd parent;
    fd::UniqueFd procs;
    std::filesystem::path shown;
    bool unified = false;
  };
  // With `keep_busy`, a group still holding a process (EBUSY) is kept for
  // the next try instead of failing.
  Result<void> remove_members(bool keep_busy);
  RunGroup() = default;

  std::string name_;
  std::vector<Member> members_;
  // An attended start's group leaves its ledger once removed; null: none.
  std::shared_ptr<AttendedLedger> ledger_;
};

// The places where runs' groups are made, readied once at start.
class RunGroups {
 public:
  // Finds the places below `root`; on the unified hierarchy moves the agent
  // into its leaf (kAgentLeaf) and enables the memory, pids (and cpu)
  // controllers for the groups beside it, unless they are enabled already. Call before
  // the agent has started any other process: a group that still holds one
  // cannot hand controllers on. `instance_key` marks this agent instance's
  // groups (valid_instance_key); it must be the instance's alone, kept
  // while the instance holds its state. Never fails: why no group can be
  // made (also a key that cannot mark them) is kept (unavailable()).
  static std::shared_ptr<RunGroups> prepare(std::string instance_key, const std::filesystem::path& root = "/");

  // The key marking this agent instance's groups (empty when it could not
  // mark them): also for what else the instance names as its own.
  const std::string& instance_key() const { return instance_key_; }

  // Why no group can be made; absent when they can.
  const std::optional<std::string>& unavailable() const { return unavailable_; }

  // The folders runs' groups are made in (the agent's own group in each
  // hierarchy), each open (borrowed: valid while this lives) with its path:
  // places of the agent's own, where no root a peer or a setting names may
  // lead.
  std::vector<std::pair<int, std::filesystem::path>> group_folders() const;

  // A new group with `bounds` in each place. Its processor-time quota is
  // no larger than the groups above allow (a v1 kernel refuses a larger
  // one); where the quota cannot be had (the cpu hierarchy's group may not
  // be made or written), the run goes without it, bounded by its
  // scheduling class (the idle class, which every confined start sets), and
  // a warning says so once. GroupErrc::Unavailable with the kept text, or
  // GroupErrc::Make naming the group, the file and the system's text;
  // nothing is left behind then.
  Result<RunGroup> make(const GroupBounds& bounds);
  // A new group for an attended start (kAttendedGroupPrefix): it bounds
  // nothing, and ends the start's child with everything it started.
  Result<RunGroup> make_attended();

  // Ends what the run groups (and attended starts' groups) an earlier life
  // of this agent instance left still hold, then removes those groups:
  // every group carrying this instance's key, whatever process id it names. Call at start, while the
  // instance is held and before make(). A group's processes end by its own
  // cgroup.kill on the unified hierarchy, by SIGKILL to each process its
  // cgroup.procs lists otherwise; nothing outside those groups is touched:
  // not another instance's groups (of a running agent or not), nor groups
  // named in an earlier form without a key.
  void remove_left_behind();

  // Ends what every attended start's group this agent made in this life
  // and has not removed yet still holds (by its own record of them, never
  // by a look at what the hierarchy lists), then removes those groups: for
  // the agent's stop, when nothing it waited for is to outlive it, whatever
  // session or process group each made. A group whose owner ends it later
  // finds it gone, which is no fault.
  void end_attended();

  // The running processes (zombies left out) of which one of the user ids
  // (real, effective, saved or file system) is `uid`, and that lie in no run
  // group of this agent instance's, as `proc` (the system's /proc) lists
  // them: a process in another instance's group is outside this one's runs.
  std::vector<pid_t> processes_outside_runs(uid_t uid, const std::filesystem::path& proc = "/proc") const;

 private:
  struct Place {
    GroupPlace where;
    fd::UniqueFd folder;
  };
  RunGroups() = default;

  // The start of every name of this instance's groups: the prefix, the key
  // and "-".
  std::string own_prefix_;
  // The same for attended starts' groups.
  std::string attended_prefix_;
  std::string instance_key_;
  Result<RunGroup> make_named(const std::string& prefix, const GroupBounds& bounds);
  // Says once that runs go without a processor-time quota, and why.
  void warn_cpu_once(const std::string& why);

  std::filesystem::path root_;
  std::vector<Place> places_;
  std::optional<std::string> unavailable_;
  std::atomic<unsigned> made_{0};
  // Made by prepare().
  std::shared_ptr<AttendedLedger> attended_;
  std::atomic<bool> cpu_warned_{false};
};

// The processes the open control group `group` holds itself (its
// cgroup.procs, not its groups'), those outside the reader's process
// namespace (listed as 0) left out; absent when it cannot be read.
std::optional<std::vector<pid_t>> group_processes(int group);

// Whether the process `pid` exists (a zombie counts, and so does one this
// process may not signal).
bool process_exists(pid_t pid);

// The process id a name made of `prefix`, decimal digits and then a
// character of `after` (or nothing more) carries; absent for any other
// name.
std::optional<pid_t> pid_in_name(std::string_view name, std::string_view prefix, char after);

}  // namespace vesk::platform::process
