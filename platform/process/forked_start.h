#pragma once
// The steps of a start that a start made elsewhere shares with spawn()
// (unattended_host.h): the held program and the child's environment
// prepared first, the plan the forked child carries out up to its exec,
// and the report of a step that failed. Internal to platform/process: the
// spawn layer defines them and never includes what builds on them.

#include <linux/filter.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"
#include "platform/process/process.h"
#include "platform/process/trusted_program.h"

namespace vesk::platform::process::detail {

// The step of the start that failed in the child. Start: the start itself
// (a stream, the working folder, the exec), reported with the system's text
// alone; the others are steps of a confined start, Keeper also of an
// attended one's keeper. Started is no failure: a keeper's report of its
// program's process id (in `err`), before anything else.
// Apart: the start's own process namespace and /proc view could not be
// set up (apart_from_agent).
enum class ChildStep : int { Start, Group, Keeper, Limits, Identity, Capabilities, Ruleset, Filter, Started, Apart };

// What the child writes to the report pipe when a step fails.
struct ChildFailure {
  ChildStep step = ChildStep::Start;
  int err = 0;
};

// Everything the forked child needs, prepared before the fork: between fork
// and exec the child of a threaded process may only make system calls (and
// a child cloned into a process namespace of its own only raw ones for its
// identity: the C library would try to tell threads that are not there).
struct ForkPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int executable_fd = -1;
  // A script: started by `program`, its judged name, which leads to the
  // held file; anything else from `executable_fd`.
  bool by_name = false;
  int streams[3] = {-1, -1, -1};  // -1: inherited as it is
  int error_fd = -1;              // gets the errno of a failed start
  bool new_group = false;
  bool new_session = false;
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
  const gid_t* groups = nullptr;
  std::size_t group_count = 0;
  int death_signal = 0;
  pid_t parent = 0;
  // A Landlock ruleset to apply just before the exec; -1 for none.
  int ruleset_fd = -1;
  // A confined start: the child is the first process of a new process
  // namespace and keeps it (keep_run); the program, its child, runs from
  // detail::kExecDescriptor with the limits below, and drops every
  // capability with its identity.
  bool confined = false;
  rlim_t max_processes = 0;
  rlim_t max_memory = 0;
  rlim_t max_file = 0;
  // The cgroup.procs files the child enters first.
  const int* control_groups = nullptr;
  std::size_t control_group_count = 0;
  // The program filter to install last; null for none.
  const sock_fprog* filter = nullptr;
  DescriptorSweepForTest sweep = DescriptorSweepForTest::Kernel;
  // Where a sweep without close_range and /proc stops.
  int descriptor_limit = 0;
  // The child becomes the start's keeper, the subreaper of all the
  // program below it starts (keep_start in process.cpp); the program is its
  // child.
  bool keep_tree = false;
  // The keeper ends what the program leaves once the program has ended
  // (detail::takes_back_orphans()); otherwise it ends as soon as the
  // program has, and that goes up as orphans do.
  bool end_leftovers = false;
  // The start runs apart from the agent (every start as the agent's own
  // user that is not confined, plan_apart): its keeper (keep_tree) makes a
  // mount namespace of its own and starts the program below the first
  // process of a process namespace of its own, with its own /proc.
  // `own_user`: in a user namespace of its own too, where this process
  // lacks the right to make the others, with the agent's uid and gid mapped
  // to themselves.
  bool apart = false;
  bool own_user = false;
  uid_t apart_uid = 0;
  gid_t apart_gid = 0;
  // Apart: the start lasts until every process of its namespace has
  // ended, then ends as the program did: a start nobody waits for, whose
  // helpers run on after the program (a download's workers).
  bool wait_all = false;
  // The soft descriptor limit the program gets back (the one the agent was
  // started with, before it raised its own); 0 keeps the limit as it is.
  rlim_t child_descriptor_limit = 0;
};

// The descriptor fields of `plan` (sweep, descriptor_limit,
// child_descriptor_limit) as this process has them now.
void plan_descriptors(ForkPlan& plan);

// Reports the failed step on plan.error_fd and ends the child (127).
[[noreturn]] void fail_step(const ForkPlan& plan, ChildStep step, int err);

// The forked child from the fork to the exec of its program; never returns.
[[noreturn]] void run_forked_child(ForkPlan plan);

// Plans a start apart from the agent (ForkPlan::apart) for this process's
// rights now: a user namespace of its own too where it may not raise
// CAP_SYS_ADMIN; the agent's uid and gid.
void plan_apart(ForkPlan& plan);

// Whether the open file starts with "#!": the kernel then runs its
// interpreter with the file's name, /dev/fd/N for a start by descriptor.
bool is_script(int fd);

// The error of a step the child reported.
Error child_error(const SpawnOptions& options, const ChildFailure& failure);

// A start that failed with `err`: the system's text, caused by the
// program's name with it.
Error start_error(const std::string& program, int err);

struct PipePair {
  fd::UniqueFd read;
  fd::UniqueFd write;
};

// A close-on-exec pipe.
Result<PipePair> make_pipe();

// What every start prepares first: the held program, and the environment
// the child gets, its PATH judged (the first PATH entry, judged, in place of
// every one given).
struct PreparedStart {
  std::optional<HeldProgram> program;
  std::string argv0;
  // The small environment, where the start names none.
  std::vector<std::string> small;
  std::string path_entry;
  // Into the caller's environment (or `small`), NULL-ended.
  std::vector<const char*> envp;
};

Result<PreparedStart> prepare_start(const SpawnOptions& options);

// Where an unattended start is made when not by this process: the start,
// as prepared, handed on; the process id of its program. Empty: made here.
using UnattendedMaker = std::function<Result<pid_t>(const SpawnOptions&, const PreparedStart&)>;
void use_unattended_maker(UnattendedMaker maker);

}  // namespace vesk::platform::process::detail
