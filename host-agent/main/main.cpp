#include <sys/prctl.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/runtime/runtime.h"
#include "host-agent/entry/entry.h"

int main(int argc, char** argv) {
  // Closed to what it starts, before any thread: a program the agent runs as
  // its own user could otherwise read the agent's environment and memory
  // (its tokens) through /proc, or write its memory, as that same user.
  // Nothing of the agent's is dumped on a crash either.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A write to a pipe whose reader died must be an error, not the end of the agent.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = vesk::entry::run_process(args, std::cout, std::cerr);
  // Blocking work the stop's time left running (a device that never took its
  // bytes) still holds parts of the runtime: the process ends here, without
  // the static destructors that work could still meet.
  if (vesk::runtime::Runtime::left_work_running()) {
    vesk::log::flush();
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(status);
  }
  return status;
}
