#include "client-core/dev-light/rules/held_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "base/text/utf8.h"
#include "platform/fs/beneath.h"
#include "platform/fs/fs.h"
#include "platform/held-root/held_root.h"
#include "platform/fs/own_places.h"
#include "platform/identity/identity.h"

namespace vesk::dev_light::rules {
namespace {

namespace fs = std::filesystem;
using platform::fd::UniqueFd;

std::string shown(const fs::path& path) { return text::to_utf8_lossy(path.native()); }

Error refused(const fs::path& root, const std::string& why) {
  return Error(HeldRootErrc::Untrusted, "workspace root " + shown(root) + " refused: " + why);
}

// A folder's identity is not enough to be no one else's; its owner is the
// way's user (see judge_root_below).
std::optional<std::string> not_the_users(uid_t owner, uid_t user, const fs::path& folder) {
  if (owner == user) return std::nullopt;
  return "folder " + shown(folder) + " is owned by user " + std::to_string(owner) +
         ", while the folders leading to it are user " + std::to_string(user) + "'s";
}

// The root by the one way of platform/fs, its refusals in this component's
// codes (the texts are the platform's).
Result<platform::fs::HeldRoot> hold(const fs::path& root, platform::fs::AbsentRoot absent, bool readable,
                                    bool folder_above = false) {
  platform::fs::HoldRootOptions options;
  options.what = "workspace root";
  options.absent = absent;
  options.folder_above = folder_above;
  options.readable = readable;
  // A workspace may be a home, which holds the agent's credential store
  // and the coding tool's login: refused only where it is one of the
  // agent's places or lies in one; below it, the walk passes them by and
  // every other landing goes through the places root (OwnedFolder).
  options.may_hold_own_places = true;
  Result<platform::fs::HeldRoot> held = platform::fs::hold_root(root, options);
  if (held) return held;
  const Error& why = held.error();
  using Platform = platform::fs::HeldRootErrc;
  if (why.is(platform::fs::OwnPlacesErrc::ProtectedOverlap)) return Error(RulesErrc::ProtectedOverlap, why.message());
  if (why.is(Platform::MissingAbove) || why.is(Platform::Missing)) return Error(HeldRootErrc::Missing, why.message());
  if (why.is(Platform::Make)) return Error(HeldRootErrc::Make, why.message());
  return Error(HeldRootErrc::Untrusted, why.message());
}

}  // namespace

Result<platform::fs::HeldRoot> hold_workspace_root(const fs::path& root, const ProtectedSources& sources,
                                                   platform::fs::AbsentRoot absent) {
  // A root about to be made is judged by its name against the protected
  // list before anything is made; the agent's own places are judged by the
  // hold itself.
  const bool make = absent == platform::fs::AbsentRoot::MakeAll;
  if (make) VESK_TRY(check_protected_roots(root, sources));
  VESK_ASSIGN_OR_RETURN(platform::fs::HeldRoot held, hold(root, make ? absent : platform::fs::AbsentRoot::Report, true));
  if (!held.folder) {
    if (held.missing.size() > 1) {
      const fs::path first = held.deepest_path() / held.missing.front();
      return Error(HeldRootErrc::Missing, "workspace root " + shown(root) + ": " + shown(first) + " is missing");
    }
    return held;
  }
  VESK_TRY(check_protected_root_fd(held.folder.get(), root, sources));
  return held;
}

Result<platform::fs::HeldRoot> hold_workspace_way(const fs::path& root) {
  return hold(root, platform::fs::AbsentRoot::Report, false);
}

Result<platform::fs::HeldRoot> hold_workspace_parent(const fs::path& root) {
  return hold(root, platform::fs::AbsentRoot::Refuse, true, true);
}

void set_before_mkdir_for_test(std::function<void(int folder_fd, const std::string& name)> hook) {
  platform::fs::set_before_mkdir_for_test(std::move(hook));
}

Result<OwnedFolder> owned_folder(platform::fs::HeldRoot held) {
  if (!held.folder) return Error(HeldRootErrc::Untrusted, "workspace root: " + std::string(std::strerror(ENOENT)));
  return platform::fs::places_root_of(std::move(held));
}

Result<OwnedFolder> owned_folder(UniqueFd fd) {
  VESK_ASSIGN_OR_RETURN(platform::identity::FileIdentity owner, platform::identity::owner_identity(fd.get()));
  platform::fs::HeldRoot held;
  held.path = platform::fs::descriptor_path(fd.get());
  held.folder = std::move(fd);
  held.owner = std::move(owner);
  return platform::fs::places_root_of(std::move(held));
}

Result<uid_t> judge_root_below(int parent_fd, int root_fd, uid_t user, const fs::path& root) {
  struct stat st {};
  if (::fstat(root_fd, &st) != 0) return refused(root, "folder " + shown(root) + " cannot be examined: " +
                                                           std::strerror(errno));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refused(root, "folder " + shown(root) + " is writable by group or others");
  }
  if (user != 0) {
    if (auto why = not_the_users(st.st_uid, user, root)) return refused(root, *why);
    return user;
  }
  // The root is the way's first folder of a user: it says whose the way is
  // only where nobody else could have made it.
  if (st.st_uid != 0) {
    struct stat above {};
    if (::fstat(parent_fd, &above) != 0) {
      return refused(root, "folder " + shown(root.parent_path()) + " cannot be examined: " + std::strerror(errno));
    }
    if ((above.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return refused(root, "folder " + shown(root) + " lies in a folder others may write: anyone could have made it");
    }
  }
  return st.st_uid;
}

}  // namespace vesk::dev_light::rules
