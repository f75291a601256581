#pragma once
// The starts of one kind nobody waits for (StartKind::Unattended), bounded
// where they outlive the agent: each start holds one of a few slots, lock
// files in a folder of the agent's own, by a lock on the open file it gets
// as its standard input. Every process of the start inherits that input,
// so the slot stays held while any of them runs (a start that hands its
// work on to another process included), whichever life of the agent made
// it and whatever service host runs it, and frees itself when the last of
// them ends: no count of the agent's own that a restart would forget.

#include <optional>
#include <string>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/held_folder.h"

namespace vesk::platform::process {

class StartSlots {
 public:
  // `count` slots of `kind` (a plain name: the files are
  // "<kind>-<n>.slot") in `folder`, which only the agent's own user may
  // change.
  StartSlots(fs::HeldFolder folder, std::string kind, unsigned count);

  // A free slot, locked by the descriptor returned (read-only), for the
  // start's standard input (Stdio::Borrowed, SpawnOptions::stdin_fd); the
  // slot is free again once every copy of it is closed. Absent when each
  // slot is held. The system's text with the slot's path when a slot
  // cannot be opened or looked at.
  Result<std::optional<fd::UniqueFd>> take() const;

  unsigned count() const { return count_; }

 private:
  fs::HeldFolder folder_;
  std::string kind_;
  unsigned count_;
};

}  // namespace vesk::platform::process
