#include "platform/env/env.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/text/proc_stat.h"
#include "base/text/utf8.h"

extern char** environ;

namespace vesk::platform::env {
namespace {

struct Block {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
};

// Where the kernel laid out the environment at the start: the fields
// env_start and env_end (the 50th and 51st) of /proc/self/stat. That is the
// memory /proc/<pid>/environ shows, whatever the process did to `environ`.
Result<Block> environment_block() {
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(EnvErrc::Remove, std::string("/proc/self/stat: ") + std::strerror(errno));
  char buf[4096];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof buf) break;
  }
  ::close(fd);
  const std::string_view stat(buf, got);
  const std::optional<std::uint64_t> start = text::proc_stat_number(stat, 50);
  const std::optional<std::uint64_t> end = text::proc_stat_number(stat, 51);
  if (!start || !end) return Error(EnvErrc::Remove, "/proc/self/stat: no environment bounds");
  const std::uintptr_t fields[2] = {static_cast<std::uintptr_t>(*start), static_cast<std::uintptr_t>(*end)};
  // Zeros where the kernel does not show them (no access, or too old).
  if (fields[0] == 0 || fields[1] <= fields[0]) {
    return Error(EnvErrc::Remove, "/proc/self/stat: no environment bounds");
  }
  return Block{fields[0], fields[1]};
}

// Overwrites the bytes of every value of `name` that lie in the block the
// process started with. Values set later live elsewhere and go with unsetenv.
Result<void> erase_original_values(const std::string& name) {
  std::optional<Block> block;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.size() <= name.size() || !entry.starts_with(name) || entry[name.size()] != '=') continue;
    if (!block) {
      Result<Block> found = environment_block();
      if (!found.ok()) return std::move(found).error();
      block = *found;
    }
    char* value = *e + name.size() + 1;
    const auto from = std::max(reinterpret_cast<std::uintptr_t>(value), block->start);
    const auto to = std::min(reinterpret_cast<std::uintptr_t>(value) + std::strlen(value), block->end);
    if (from < to) ::explicit_bzero(reinterpret_cast<char*>(from), to - from);
  }
  return ok();
}

}  // namespace

std::optional<std::string> get(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> get_unicode(const std::string& name) {
  auto value = get(name);
  if (value && !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::vector<std::string> entries() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

Result<void> remove(const std::string& name) {
  // unsetenv only drops the entry from `environ`: the original bytes stay
  // where /proc/<pid>/environ shows them to anything of the same user.
  if (!name.empty() && name.find('=') == std::string::npos) {
    if (auto erased = erase_original_values(name); !erased.ok()) {
      return Error(EnvErrc::Remove, "cannot erase environment variable " + name + ": " + erased.error().message());
    }
  }
  if (::unsetenv(name.c_str()) != 0) {
    return Error(EnvErrc::Remove,
                 "cannot remove environment variable " + name + ": " + std::strerror(errno));
  }
  return ok();
}

}  // namespace vesk::platform::env
