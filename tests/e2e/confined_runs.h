#pragma once
// What the tests of the agent's confined inspection runs share: a user of
// their own for the runs (with processes_of from the test support) and the
// stand-in for a service host's Delegate=yes.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/own_uid.h"

namespace vesk::testing {

// The slots of own_test_uid that the inspection runs take, and the tests'
// other local users, whose files and links a test places.
inline constexpr unsigned kInspectionUidSlot = 0;
inline constexpr unsigned kOtherUserSlot = 1;
inline constexpr unsigned kSecondOtherUserSlot = 2;

// A uid, with no account, for the inspection runs of this test program
// alone, claimed machine-wide for as long as it runs
// (own_test_uid(kInspectionUidSlot)). The agent refuses a run while its
// inspection user runs any process outside its own runs, so agents started
// side by side (by tests running at once, on a machine others test on too,
// from any build tree) must never share one.
uid_t own_inspection_uid();
// VESK_INSPECT_USER for it: "<uid>:<uid>".
std::string own_inspection_user();

// What the service host does for Delegate=yes, for an agent that is not
// root: a control group of its own below the test's, in each hierarchy of
// the memory and pids controllers, handed to `uid` (the folder and the
// files that move processes and hand on controllers). Removed with what
// the agent made in it when dropped, which must come after the agent's
// end.
class DelegatedGroup {
 public:
  explicit DelegatedGroup(uid_t uid);
  ~DelegatedGroup();
  DelegatedGroup(const DelegatedGroup&) = delete;
  DelegatedGroup& operator=(const DelegatedGroup&) = delete;

  // Why none could be made here (a reason to skip), if so.
  const std::optional<std::string>& failure() const { return failure_; }
  // The program and arguments that start `program` with `args` inside the
  // group, as the service host starts a unit's program inside its group.
  std::pair<std::string, std::vector<std::string>> entering(const std::string& program,
                                                            std::vector<std::string> args) const;

 private:
  std::vector<std::filesystem::path> folders_;
  std::optional<std::string> failure_;
};

}  // namespace vesk::testing
