// The pin reached by a workspace root's name, for tests, tools and fuzzing
// that hold no folder. No road of the agent calls these: a push, an
// alignment and a delivery reach the root through the folder they hold,
// with the *_at calls, as the user it belongs to.

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "client-core/dev-light/base/base_pin.h"
#include "platform/fd/unique_fd.h"
#include "platform/held-root/held_root.h"

namespace vesk::dev_light::base {

std::optional<BaseRef> read_base_pin(const std::filesystem::path& root) {
  const platform::fd::UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::nullopt;
  return read_base_pin_at(folder.get());
}

Result<void> write_base_pin(const std::filesystem::path& root, const BaseRef& pin) {
  platform::fd::UniqueFd held(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!held) return Error(BasePinErrc::CreateTemp, "create pin temp: " + std::string(std::strerror(errno)));
  Result<platform::fs::PlacesRoot> places = platform::fs::places_root_of(std::move(held), root);
  if (!places) return Error(BasePinErrc::CreateTemp, "create pin temp: " + places.error().message());
  return write_base_pin_below(*places, pin);
}

bool workspace_is_empty(const std::filesystem::path& root) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return true;
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || name == kBasePinName || name == kBasePinTempName) continue;
    empty = false;
    break;
  }
  ::closedir(dir);
  return empty;
}

}  // namespace vesk::dev_light::base
