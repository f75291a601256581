/*
 * Judges a stat result the caller already took and names only the first failing condition, owner
 * before mode.
 */
#include "client-core/module-supervisor/quarantine.h"

namespace vesk::module_supervisor {

std::optional<std::string> unsafe_ownership(const struct stat& info, std::string_view what, uid_t agent_uid) {
  if (info.st_uid != agent_uid && info.st_uid != 0) {
    return std::string(what) + " is not owned by the agent's user or root";
  }
  // Mode 0775 keeps the group bit 0020 and is refused; 0755 keeps nothing.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string(what) + " is writable by group or others";
  return std::nullopt;
}

}  // namespace vesk::module_supervisor
