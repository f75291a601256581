#include "client-core/dev-light/rules/held_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/text/utf8.h"
#include "platform/fs/beneath.h"
#include "platform/fs/trusted_walk.h"
#include "platform/identity/identity.h"

namespace vesk::dev_light::rules {
namespace {

namespace fs = std::filesystem;
using platform::fd::UniqueFd;

// Folders made for a workspace are the developer's ordinary ones.
constexpr mode_t kMadeFolderMode = 0755;

std::string shown(const fs::path& path) { return text::to_utf8_lossy(path.native()); }

Error refused(const fs::path& root, const std::string& why) {
  return Error(HeldRootErrc::Untrusted, "workspace root " + shown(root) + " refused: " + why);
}

// A folder root owns, reached through folders of a user, is none of that
// user's to work in, and root's work there would be done for whoever
// arranged the way to it.
std::optional<std::string> not_the_users(uid_t owner, uid_t user, const fs::path& folder) {
  if (owner == user) return std::nullopt;
  return "folder " + shown(folder) + " is owned by user " + std::to_string(owner) +
         ", while the folders leading to it are user " + std::to_string(user) + "'s";
}

// Makes `names` one below the other in `folder` as `owner`, each opened
// without following a link; the last one, readable.
Result<UniqueFd> make_below(UniqueFd folder, const fs::path& at, const std::vector<std::string>& names) {
  Result<platform::identity::FileIdentity> owner = platform::identity::owner_identity(folder.get());
  if (!owner) return Error(HeldRootErrc::Make, "mkdir " + shown(at) + ": " + owner.error().message());
  fs::path made = at;
  Result<Result<UniqueFd>> done = platform::identity::run_as_owner(*owner, [&]() -> Result<UniqueFd> {
    for (const std::string& name : names) {
      made /= name;
      if (::mkdirat(folder.get(), name.c_str(), kMadeFolderMode) != 0 && errno != EEXIST) {
        return Error(HeldRootErrc::Make, "mkdir " + shown(made) + ": " + std::strerror(errno));
      }
      UniqueFd next(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return Error(HeldRootErrc::Make, "mkdir " + shown(made) + ": " + std::strerror(errno));
      folder = std::move(next);
    }
    return std::move(folder);
  });
  if (!done) return Error(HeldRootErrc::Make, "mkdir " + shown(made) + ": " + done.error().message());
  return std::move(*done);
}

Result<UniqueFd> readable(int fd, const fs::path& folder) {
  Result<UniqueFd> opened = platform::fs::open_beneath(fd, {}, O_RDONLY | O_DIRECTORY);
  if (!opened) return Error(HeldRootErrc::Untrusted, "folder " + shown(folder) + ": " + opened.error().message());
  return opened;
}

}  // namespace

Result<HeldRoot> hold_workspace_root(const fs::path& root, const ProtectedSources& sources, MissingRoot missing) {
  platform::fs::TrustedWalkOptions options;
  options.allow_missing = true;
  Result<platform::fs::TrustedFolder> walked = platform::fs::walk_trusted_folder(root, options);
  if (!walked) return refused(root, walked.error().message());
  HeldRoot held;
  held.user = walked->user;
  if (walked->missing.empty()) {
    // The root exists: it is the user's own, and lies in the walk's folder.
    if (auto why = not_the_users(walked->owner, walked->user, walked->path)) return refused(root, *why);
    VESK_ASSIGN_OR_RETURN(held.root, readable(walked->folder.get(), walked->path));
    VESK_ASSIGN_OR_RETURN(held.parent, readable(walked->parent.get(), walked->path.parent_path()));
    held.path = walked->path;
    held.name = walked->path.filename().string();
    VESK_TRY(check_protected_root_fd(held.root.get(), root, sources));
    return held;
  }
  const fs::path deepest = walked->path;
  fs::path whole = deepest;
  for (const std::string& name : walked->missing) whole /= name;
  held.path = whole;
  held.name = walked->missing.back();
  if (missing == MissingRoot::Leave) {
    if (walked->missing.size() > 1) {
      return Error(HeldRootErrc::Missing,
                   "workspace root " + shown(root) + ": " + shown(deepest / walked->missing.front()) + " is missing");
    }
    VESK_ASSIGN_OR_RETURN(held.parent, readable(walked->folder.get(), deepest));
    return held;
  }
  // Made where the walk stands, as the owner of the folder it is made in,
  // who must be the way's user: nothing is made as root in a user's tree.
  if (auto why = not_the_users(walked->owner, walked->user, deepest)) return refused(root, *why);
  VESK_TRY(check_protected_roots(root, sources));
  VESK_ASSIGN_OR_RETURN(UniqueFd start, readable(walked->folder.get(), deepest));
  std::vector<std::string> above(walked->missing.begin(), walked->missing.end() - 1);
  UniqueFd parent;
  if (above.empty()) {
    parent = UniqueFd(::fcntl(start.get(), F_DUPFD_CLOEXEC, 0));
    if (!parent) return Error(HeldRootErrc::Make, "mkdir " + shown(whole) + ": " + std::strerror(errno));
    VESK_ASSIGN_OR_RETURN(held.root, make_below(std::move(start), deepest, {held.name}));
  } else {
    VESK_ASSIGN_OR_RETURN(parent, make_below(std::move(start), deepest, above));
    VESK_ASSIGN_OR_RETURN(held.root, make_below(UniqueFd(::fcntl(parent.get(), F_DUPFD_CLOEXEC, 0)),
                                                whole.parent_path(), {held.name}));
  }
  held.parent = std::move(parent);
  // Whatever stands under the name now was made by the user or is theirs.
  struct stat st {};
  if (::fstat(held.root.get(), &st) != 0) return Error(HeldRootErrc::Make, "mkdir " + shown(whole) + ": " +
                                                                           std::strerror(errno));
  if (auto why = not_the_users(st.st_uid, held.user, whole)) return refused(root, *why);
  VESK_TRY(check_protected_root_fd(held.root.get(), root, sources));
  return held;
}

Result<HeldRoot> hold_workspace_parent(const fs::path& root) {
  // A trailing separator names the same folder.
  fs::path named = root;
  if (!named.has_filename() && named.has_relative_path()) named = named.parent_path();
  if (!named.has_relative_path() || named.filename().empty()) return refused(root, "it has no folder above it");
  platform::fs::TrustedWalkOptions options;
  options.allow_missing = true;
  Result<platform::fs::TrustedFolder> walked = platform::fs::walk_trusted_folder(named.parent_path(), options);
  if (!walked) return refused(root, walked.error().message());
  if (!walked->missing.empty()) {
    return Error(HeldRootErrc::Missing,
                 "workspace root " + shown(root) + ": " + shown(walked->path / walked->missing.front()) + " is missing");
  }
  if (auto why = not_the_users(walked->owner, walked->user, walked->path)) return refused(root, *why);
  HeldRoot held;
  VESK_ASSIGN_OR_RETURN(held.parent, readable(walked->folder.get(), walked->path));
  held.name = named.filename().string();
  held.path = walked->path / held.name;
  held.user = walked->user;
  return held;
}

Result<uid_t> judge_root_below(int root_fd, uid_t user, const fs::path& root) {
  struct stat st {};
  if (::fstat(root_fd, &st) != 0) return refused(root, "folder " + shown(root) + " cannot be examined: " +
                                                           std::strerror(errno));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refused(root, "folder " + shown(root) + " is writable by group or others");
  }
  if (user == 0) return st.st_uid;
  if (auto why = not_the_users(st.st_uid, user, root)) return refused(root, *why);
  return user;
}

}  // namespace vesk::dev_light::rules
