#pragma once
// The floods that cost the agent more than their bytes say, each measured
// over a minute beside its goal: lines dense with small numbers, ten modules
// proposing payloads of numbers while the event route is down, one module
// flooding its log, its keys and its error stream while a gateway settles
// its events in milliseconds, one module writing its output and its errors a
// byte per write (as fast as the pipes take them, then slower than the agent
// reads), and a coding tool that writes without end.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/module_log_flood/counting_sink.h"

namespace vesk::bench {

// The module and helper sides this program plays when started by itself:
// handled before anything else; true (with `status` set) when `argv` asked
// for one of them.
bool run_cost_helper(int argc, char** argv, int& status);

// The names of the cost floods, in the order they run.
inline constexpr const char* kCostFloods[] = {"dense", "outage", "keys", "bytewise", "tool"};

// Runs the cost floods named in `only` (every one when it is empty) for
// `seconds` each; false when one could not run.
bool run_cost_floods(const std::filesystem::path& self, std::chrono::seconds seconds, CountingSink& sink,
                     const std::vector<std::string>& only = {});

}  // namespace vesk::bench
