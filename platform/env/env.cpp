#include "platform/env/env.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text/utf8.h"

extern char** environ;

namespace vesk::platform::env {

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
  if (::unsetenv(name.c_str()) != 0) {
    return Error(EnvErrc::Remove,
                 "cannot remove environment variable " + name + ": " + std::strerror(errno));
  }
  return ok();
}

}  // namespace vesk::platform::env
