#pragma once
// What /proc says of processes now: a process's parent, and the zombies a
// process holds (its children that have ended and that it has not reaped).

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace vesk::testing {

// The state and parent a process's stat file names (after the name's last ')');
// absent when it cannot be read.
inline std::optional<std::pair<char, pid_t>> state_and_parent(const std::filesystem::path& stat_file) {
  std::ifstream in(stat_file);
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  long parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return std::pair<char, pid_t>(state, static_cast<pid_t>(parent));
}

inline std::optional<pid_t> parent_of(pid_t pid) {
  const auto read = state_and_parent("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return std::nullopt;
  return read->second;
}

inline int zombies_of(pid_t parent) {
  int zombies = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto read = state_and_parent(entry.path() / "stat");
    if (read && read->first == 'Z' && read->second == parent) ++zombies;
  }
  return zombies;
}

// The number this process knows a process by that a start's program
// recorded as `inner`: a start apart from the agent numbers its own
// processes from 1 in a process namespace of its own. Looked for among the
// descendants of `ancestor` (the agent, or the start's keeper): the one
// whose innermost number is `inner`. -1 when none is found.
// The number `pid` has in its innermost process namespace (its status's
// last NSpid); absent when it cannot be read.
inline std::optional<pid_t> innermost_pid(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::optional<pid_t> innermost;
  while (std::getline(status, line)) {
    if (line.rfind("NSpid:", 0) != 0) continue;
    std::istringstream numbers(line.substr(6));
    long number = 0;
    while (numbers >> number) innermost = static_cast<pid_t>(number);
  }
  return innermost;
}

inline pid_t seen_here(pid_t inner, pid_t ancestor) {
  if (inner <= 0) return -1;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t here = static_cast<pid_t>(std::stol(name));
    if (innermost_pid(here) != inner) continue;
    pid_t step = here;
    for (int depth = 0; depth < 64 && step > 1; ++depth) {
      const std::optional<pid_t> up = parent_of(step);
      if (!up) break;
      if (*up == ancestor) return here;
      step = *up;
    }
  }
  return -1;
}

}  // namespace vesk::testing
