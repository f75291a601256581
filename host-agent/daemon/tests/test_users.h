#pragma once

#include <sys/types.h>

#include "tests/support/own_uid.h"

namespace vesk::daemon {

// The agent's user of the tests, and another local user.
inline const uid_t kAgent = vesk::testing::own_test_uid(0);
inline const uid_t kOther = vesk::testing::own_test_uid(1);

}  // namespace vesk::daemon
