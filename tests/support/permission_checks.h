#pragma once
// Makes file permission bits count for the calling thread even when the tests
// run as root: the capabilities that let root read and write any file
// (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH) leave the thread's effective set
// for the scope and come back after it. Other threads keep theirs. For an
// account without them it changes nothing.
//
//   {
//     vesk::testing::ScopedPermissionChecks checks;
//     ... a read-only folder now refuses this thread's writes ...
//   }

#include <linux/capability.h>

namespace vesk::testing {

class ScopedPermissionChecks {
 public:
  ScopedPermissionChecks();
  ~ScopedPermissionChecks();
  ScopedPermissionChecks(const ScopedPermissionChecks&) = delete;
  ScopedPermissionChecks& operator=(const ScopedPermissionChecks&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
};

}  // namespace vesk::testing
