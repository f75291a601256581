#include "tests/support/as_user.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vesk::testing {

bool run_as_user(uid_t uid, gid_t gid, const std::function<bool()>& steps) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // Groups first: once the user is dropped nothing else may be changed.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(2);
    }
    ::_exit(steps() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vesk::testing
