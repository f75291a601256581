#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "host-agent/entry/entry.h"

int main(int argc, char** argv) {
  // A write to a pipe whose reader died must be an error, not the end of the agent.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return vesk::entry::run_process(args, std::cout, std::cerr);
}
