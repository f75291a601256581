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

std::function<void(int, const std::string&)>& before_mkdir_hook() {
  static std::function<void(int, const std::string&)> hook;
  return hook;
}

// A folder opened on the way a root is made along, judged as the walk
// judges a step: root's or the way's user's, and closed to writes by group
// and others, sticky or not (something is made in it, or it is the root).
// Whoever stands under a name between the walk and the making (the user, or
// anyone a folder let in) is caught here.
Result<void> judge_made_step(int fd, uid_t user, const fs::path& folder) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(HeldRootErrc::Make, "mkdir " + shown(folder) + ": " + std::strerror(errno));
  if (st.st_uid != 0) {
    if (auto why = not_the_users(st.st_uid, user, folder)) return Error(HeldRootErrc::Untrusted, *why);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error(HeldRootErrc::Untrusted, "folder " + shown(folder) + " is writable by group or others");
  }
  return ok();
}

// Makes `names` one below the other in `folder`, each as the owner of the
// folder it is made in, and opens each without following a link, judging
// it (judge_made_step) whether it was made now or stood there already; the
// last one, readable. `user` is whom the way belongs to.
Result<UniqueFd> make_below(UniqueFd folder, const fs::path& at, const std::vector<std::string>& names, uid_t user) {
  fs::path made = at;
  for (const std::string& name : names) {
    made /= name;
    Result<platform::identity::FileIdentity> owner = platform::identity::owner_identity(folder.get());
    if (!owner) return Error(HeldRootErrc::Make, "mkdir " + shown(made) + ": " + owner.error().message());
    const int in = folder.get();
    if (before_mkdir_hook()) before_mkdir_hook()(in, name);
    Result<int> tried = platform::identity::run_as_owner(
        *owner, [&] { return ::mkdirat(in, name.c_str(), kMadeFolderMode) == 0 ? 0 : errno; });
    if (!tried) return Error(HeldRootErrc::Make, "mkdir " + shown(made) + ": " + tried.error().message());
    if (*tried != 0 && *tried != EEXIST) {
      return Error(HeldRootErrc::Make, "mkdir " + shown(made) + ": " + std::strerror(*tried));
    }
    UniqueFd next(::openat(in, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Error(HeldRootErrc::Make, "mkdir " + shown(made) + ": " + std::strerror(errno));
    VESK_TRY(judge_made_step(next.get(), user, made));
    folder = std::move(next);
  }
  return folder;
}

Result<UniqueFd> readable(int fd, const fs::path& folder) {
  Result<UniqueFd> opened = platform::fs::open_beneath(fd, {}, O_RDONLY | O_DIRECTORY);
  if (!opened) return Error(HeldRootErrc::Untrusted, "folder " + shown(folder) + ": " + opened.error().message());
  return opened;
}

// The trusted walk to a configured root, ending at the root or, where names
// at its end are missing, at the deepest folder that exists. The root
// itself, where it exists, is the way's user's and closed to writes by group
// and others, sticky or not: a workspace anyone may add to is anyone's.
Result<platform::fs::TrustedFolder> walk_to_root(const fs::path& root) {
  platform::fs::TrustedWalkOptions options;
  options.allow_missing = true;
  options.roles = [](const fs::path&, bool last) { return platform::fs::WalkRole{"folder", !last}; };
  Result<platform::fs::TrustedFolder> walked = platform::fs::walk_trusted_folder(root, options);
  if (!walked) return refused(root, walked.error().message());
  if (walked->missing.empty()) {
    if (auto why = not_the_users(walked->owner, walked->user, walked->path)) return refused(root, *why);
  }
  return walked;
}

}  // namespace

Result<HeldRoot> hold_workspace_root(const fs::path& root, const ProtectedSources& sources, MissingRoot missing) {
  VESK_ASSIGN_OR_RETURN(platform::fs::TrustedFolder walked, walk_to_root(root));
  HeldRoot held;
  held.user = walked.user;
  if (walked.missing.empty()) {
    VESK_ASSIGN_OR_RETURN(held.root, readable(walked.folder.get(), walked.path));
    VESK_ASSIGN_OR_RETURN(held.parent, readable(walked.parent.get(), walked.path.parent_path()));
    held.path = walked.path;
    held.name = walked.path.filename().string();
    VESK_TRY(check_protected_root_fd(held.root.get(), root, sources));
    return held;
  }
  const fs::path deepest = walked.path;
  fs::path whole = deepest;
  for (const std::string& name : walked.missing) whole /= name;
  held.path = whole;
  held.name = walked.missing.back();
  if (missing == MissingRoot::Leave) {
    if (walked.missing.size() > 1) {
      return Error(HeldRootErrc::Missing,
                   "workspace root " + shown(root) + ": " + shown(deepest / walked.missing.front()) + " is missing");
    }
    VESK_ASSIGN_OR_RETURN(held.parent, readable(walked.folder.get(), deepest));
    return held;
  }
  // Made where the walk stands, as the owner of the folder it is made in,
  // who must be the way's user: nothing is made as root in a user's tree.
  if (auto why = not_the_users(walked.owner, walked.user, deepest)) return refused(root, *why);
  VESK_TRY(check_protected_roots(root, sources));
  VESK_ASSIGN_OR_RETURN(UniqueFd start, readable(walked.folder.get(), deepest));
  std::vector<std::string> above(walked.missing.begin(), walked.missing.end() - 1);
  UniqueFd parent;
  Result<UniqueFd> made = [&]() -> Result<UniqueFd> {
    if (above.empty()) {
      parent = UniqueFd(::fcntl(start.get(), F_DUPFD_CLOEXEC, 0));
      if (!parent) return Error(HeldRootErrc::Make, "mkdir " + shown(whole) + ": " + std::strerror(errno));
      return make_below(std::move(start), deepest, {held.name}, held.user);
    }
    VESK_ASSIGN_OR_RETURN(parent, make_below(std::move(start), deepest, above, held.user));
    return make_below(UniqueFd(::fcntl(parent.get(), F_DUPFD_CLOEXEC, 0)), whole.parent_path(), {held.name},
                      held.user);
  }();
  if (!made) {
    if (made.error().is(HeldRootErrc::Untrusted)) return refused(root, made.error().message());
    return std::move(made).error();
  }
  held.root = std::move(*made);
  held.parent = std::move(parent);
  // Whatever stands under the name now was made by the user or is theirs.
  struct stat st {};
  if (::fstat(held.root.get(), &st) != 0) return Error(HeldRootErrc::Make, "mkdir " + shown(whole) + ": " +
                                                                           std::strerror(errno));
  if (auto why = not_the_users(st.st_uid, held.user, whole)) return refused(root, *why);
  VESK_TRY(check_protected_root_fd(held.root.get(), root, sources));
  return held;
}

Result<HeldWay> hold_workspace_way(const fs::path& root) {
  VESK_ASSIGN_OR_RETURN(platform::fs::TrustedFolder walked, walk_to_root(root));
  HeldWay held;
  held.folder = std::move(walked.folder);
  held.missing = std::move(walked.missing);
  held.path = std::move(walked.path);
  held.user = walked.user;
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

void set_before_mkdir_for_test(std::function<void(int folder_fd, const std::string& name)> hook) {
  before_mkdir_hook() = std::move(hook);
}

Result<OwnedFolder> owned_folder(UniqueFd fd) {
  VESK_ASSIGN_OR_RETURN(platform::identity::FileIdentity owner, platform::identity::owner_identity(fd.get()));
  return OwnedFolder{std::move(fd), std::move(owner)};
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
