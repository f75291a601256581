#include "base/log/log.h"

#include <cstdio>
#include <mutex>

// Minimal writer used until the process installs its subscriber.
namespace vesk::log {

Field::Field(std::string_view k, double v) : key(k), value(std::to_string(v)) {}

bool enabled(Level level, std::string_view) { return level <= Level::Info; }

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  if (!enabled(level, target)) return;
  static std::mutex mu;
  std::string line(target);
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += f.value;
  }
  line += '\n';
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace vesk::log
