#include <sys/prctl.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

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
  return vesk::entry::run_process(args, std::cout, std::cerr);
}
