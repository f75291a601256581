#pragma once
// Who may ask the service host's unit of its own for a start nobody waits
// for (serve_unattended_start, unattended_host.h): the agent's main process
// and nothing else.
// Every process the agent starts runs as the agent's user and can write
// whatever the agent can (files, its own environment, a delegated control
// group), so the proof comes from root: the agent's unit records the main
// process it started (its pid and start time) where only root may write,
// and the asker is judged against that record through a descriptor that
// pins the asking process, never by its pid alone (a pid an ended process
// left may already be another's).

#include <sys/types.h>

#include <filesystem>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"

namespace vesk::platform::process {

// Where the record of the agent's main process lies and who must own it
// (root; a test names its own user). Only its owner and root may change
// the record and every folder on the way to it.
struct MainProcessRecord {
  std::filesystem::path path;
  uid_t owner = 0;
};

// Records the running process `pid` (its pid and start time) at `record`,
// made in its folder (created 0755 when missing; an existing one must be a
// folder only root or the owner may change) through a temporary renamed
// into place, readable by all (0644) and writable by its writer only.
Result<void> write_main_process_record(const MainProcessRecord& record, pid_t pid);

// Removes the record; nothing when there is none.
Result<void> remove_main_process_record(const MainProcessRecord& record);

// The asking process, proven to be the recorded main process and pinned
// by its /proc folder, through which everything about it is read.
class ProvenAsker {
 public:
  // `pid` is the sender's pid as the kernel stamped a request sent after
  // this process started (SCM_CREDENTIALS). The asker is proven when the
  // record exists, only root or its owner may change it or any folder on
  // the way, it names `pid`, the process now at `pid` has the recorded
  // start time, and that start time is earlier than this process's own:
  // that process was alive before this one started and after the request
  // was sent, so it is the sender whatever pids were used meanwhile.
  // Otherwise ProcessErrc::Spawn with the reason.
  static Result<ProvenAsker> prove(pid_t pid, const MainProcessRecord& record);

  pid_t pid() const { return pid_; }
  // Whether the asker may take another user's identity itself (its
  // permitted set holds the identity rights), read through the pinned
  // folder: false where that cannot be read (it has ended).
  bool may_take_identity() const;

 private:
  ProvenAsker(pid_t pid, fd::UniqueFd proc) : pid_(pid), proc_(std::move(proc)) {}
  pid_t pid_;
  fd::UniqueFd proc_;
};

}  // namespace vesk::platform::process
