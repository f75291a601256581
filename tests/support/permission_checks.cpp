/*
 * Lowers two capabilities of the calling thread and later restores the saved sets, so construction
 * and destruction must happen on the same thread.
 */
#include "tests/support/permission_checks.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vesk::testing {

ScopedPermissionChecks::ScopedPermissionChecks() {
  header_.version = _LINUX_CAPABILITY_VERSION_3;
  header_.pid = 0;  // this thread
  EXPECT_EQ(::syscall(SYS_capget, &header_, saved_), 0);
  __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
  // Only the effective set changes; the permitted set still holds the bits, which lets the
  // destructor raise them again.
  reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  EXPECT_EQ(::syscall(SYS_capset, &header_, reduced), 0);
}

ScopedPermissionChecks::~ScopedPermissionChecks() { EXPECT_EQ(::syscall(SYS_capset, &header_, saved_), 0); }

}  // namespace vesk::testing
