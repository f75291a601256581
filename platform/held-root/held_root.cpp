#include "platform/held-root/held_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "platform/fs/beneath.h"
#include "platform/fs/own_places.h"
#include "platform/fs/trusted_walk.h"

namespace vesk::platform::fs {
namespace {

namespace stdfs = std::filesystem;
using fd::UniqueFd;

std::function<void(int, const std::string&)>& before_mkdir_hook() {
  static std::function<void(int, const std::string&)> hook;
  return hook;
}

class Holding {
 public:
  Holding(const stdfs::path& root, const HoldRootOptions& options) : root_(root), options_(options) {}

  // `why` kept as the cause: a caller that names the root its own way
  // shows the reason alone.
  Error refused(const Error& why) const {
    return why.caused(HeldRootErrc::Refused, options_.what + " " + root_.string() + " refused: " + why.message());
  }
  Error refused(std::string why, TrustedWalkErrc kind = TrustedWalkErrc::Untrusted) const {
    return refused(Error(kind, std::move(why)));
  }

  Error missing_above(const stdfs::path& folder) const {
    return Error(HeldRootErrc::MissingAbove, options_.what + " " + root_.string() + ": " + folder.string() + " is missing");
  }

  // The trusted walk to `path`, ending at the deepest folder that exists.
  // The root itself is closed to writes by group and others, sticky or not:
  // in a folder anyone may add to, anyone decides what a name below it is;
  // the folder a root lies in may be a shared sticky one.
  Result<TrustedFolder> walk(const stdfs::path& path, bool last_may_be_shared) const {
    TrustedWalkOptions walk_options;
    walk_options.allow_missing = true;
    if (options_.agents_own) {
      walk_options.user = ::geteuid();
      walk_options.owners_text = options_.owners_text;
    }
    const bool shared = last_may_be_shared || options_.root_may_be_shared;
    walk_options.roles = [shared](const stdfs::path&, bool last) { return WalkRole{"folder", shared || !last}; };
    Result<TrustedFolder> walked = walk_trusted_folder(path, walk_options);
    if (!walked) return refused(walked.error());
    return walked;
  }

  // A folder root owns, reached through folders of a user, is none of that
  // user's; work done there as root would be done for whoever arranged the
  // way to it.
  // The agent's own places are reached through root's and its own user's
  // folders alone, which the walk already holds to.
  Result<void> belongs_to_the_way(uid_t owner, uid_t user, const stdfs::path& folder) const {
    if (owner == user || options_.agents_own) return ok();
    return refused("folder " + folder.string() + " is owned by user " + std::to_string(owner) +
                   ", while the folders leading to it are user " + std::to_string(user) + "'s");
  }

  // The agent's own places, judged on the folder held (`names` still to be
  // made below it, none: the root itself).
  Result<void> clear_of_own_places(int folder, std::span<const std::string> names) const {
    const SharedOwnPlaces own = options_.own_place ? nullptr : installed_own_places();
    if (!own) return ok();
    if (names.empty()) return options_.may_hold_own_places ? own->check_within(folder, root_) : own->check(folder, root_);
    return own->check_made_below(folder, names, root_);
  }

  // A folder opened on the way a root is made along, judged as the walk
  // judges a step: root's or the way's user's, and closed to writes by
  // group and others (something is made in it, or it is the root).
  // Whoever stands under a name between the walk and the making is caught
  // here.
  Result<void> judge_made_step(int fd, uid_t user, const stdfs::path& folder) const {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return made_error(folder, errno);
    if (st.st_uid != 0) VESK_TRY(belongs_to_the_way(st.st_uid, user, folder));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refused("folder " + folder.string() + " is writable by group or others");
    return ok();
  }

  static Error made_error(const stdfs::path& folder, const std::string& why) {
    return Error(HeldRootErrc::Make, folder.string())
        .caused(HeldRootErrc::Make, "mkdir " + folder.string() + ": " + why)
        .with_detail(why);
  }
  static Error made_error(const stdfs::path& folder, int err) { return made_error(folder, std::string(std::strerror(err))); }

  // The folder `name` made in `in` by the agent itself and opened: a name
  // someone else took first (in a shared sticky folder anyone may) is
  // refused, never entered.
  Result<UniqueFd> make_own(int in, const std::string& name, const stdfs::path& made) const {
    Result<UniqueFd> opened = make_folder_beneath(in, name);
    if (!opened) {
      const int err = beneath_errno(opened.error());
      if (err != EEXIST) return made_error(made, opened.error().message());
      return Error(HeldRootErrc::MadeMeanwhile, made.string())
          .caused(HeldRootErrc::MadeMeanwhile, "folder " + made.string() + " was made by someone else meanwhile");
    }
    if ((options_.made_mode & 0777) != 0700 && ::fchmod(opened->get(), options_.made_mode & 0777) != 0) {
      return made_error(made, errno);
    }
    return opened;
  }

  // The folder `name` made in `in` as the owner of `in`, and opened.
  Result<UniqueFd> make_as_owner(int in, const std::string& name, const stdfs::path& made) const {
    Result<identity::FileIdentity> owner = identity::owner_identity(in);
    if (!owner) return made_error(made, owner.error().message());
    const mode_t mode = options_.made_mode & 0777;
    Result<int> tried =
        identity::run_as_owner(*owner, [&] { return ::mkdirat(in, name.c_str(), mode) == 0 ? 0 : errno; });
    if (!tried) return made_error(made, tried.error().message());
    if (*tried != 0 && *tried != EEXIST) return made_error(made, *tried);
    UniqueFd next(::openat(in, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return made_error(made, errno);
    return next;
  }

  // Makes `names` one below the other in `folder` (at `at`), each as the
  // owner of the folder it is made in (agents_own: by the agent itself),
  // and judges each whether it was made now or stood there already.
  Result<void> make_below(UniqueFd folder, const stdfs::path& at, const std::vector<std::string>& names,
                          uid_t user) const {
    stdfs::path made = at;
    for (const std::string& name : names) {
      made /= name;
      const int in = folder.get();
      if (before_mkdir_hook()) before_mkdir_hook()(in, name);
      VESK_ASSIGN_OR_RETURN(UniqueFd next,
                            options_.agents_own ? make_own(in, name, made) : make_as_owner(in, name, made));
      VESK_TRY(judge_made_step(next.get(), user, made));
      folder = std::move(next);
    }
    return ok();
  }

  // `held`'s folders reopened readable where the caller asks for it.
  Result<HeldRoot> handed(HeldRoot held) const {
    if (!options_.readable) return held;
    const auto reopen = [](UniqueFd& fd, const stdfs::path& shown) -> Result<void> {
      if (!fd) return ok();
      Result<UniqueFd> opened = open_beneath(fd.get(), {}, O_RDONLY | O_DIRECTORY);
      if (!opened) return Error(HeldRootErrc::Refused, "folder " + shown.string() + ": " + opened.error().message());
      fd = std::move(opened).value();
      return ok();
    };
    VESK_TRY(reopen(held.folder, held.path));
    VESK_TRY(reopen(held.parent, held.missing.empty() ? held.path.parent_path() : held.deepest_path()));
    return held;
  }

  Result<HeldRoot> hold() const {
    VESK_ASSIGN_OR_RETURN(HeldRoot held, options_.folder_above ? hold_above() : hold_named());
    return handed(std::move(held));
  }

  Result<HeldRoot> hold_named() const {
    VESK_ASSIGN_OR_RETURN(TrustedFolder walked, walk(root_, false));
    if (!walked.missing.empty()) {
      switch (options_.absent) {
        case AbsentRoot::Refuse:
          return Error(HeldRootErrc::Missing, options_.what + " " + root_.string() + " refused: folder " +
                                                  (walked.path / walked.missing.front()).string() +
                                                  " cannot be examined: " + std::strerror(ENOENT));
        case AbsentRoot::Report: {
          VESK_TRY(clear_of_own_places(walked.folder.get(), walked.missing));
          HeldRoot none;
          none.path = walked.path;
          for (const std::string& name : walked.missing) none.path /= name;
          none.parent = std::move(walked.folder);
          none.missing = std::move(walked.missing);
          none.user = walked.user;
          return none;
        }
        case AbsentRoot::MakeLast:
          // Only the root's own name is made, never a folder above it.
          if (walked.missing.size() > 1) return missing_above(walked.path / walked.missing.front());
          break;
        case AbsentRoot::MakeAll: break;
      }
      // Made where the walk stands, as the owner of the folder it is made
      // in, who must be the way's user: nothing is made as root in a user's
      // tree.
      VESK_TRY(belongs_to_the_way(walked.owner, walked.user, walked.path));
      VESK_TRY(clear_of_own_places(walked.folder.get(), walked.missing));
      VESK_TRY(make_below(std::move(walked.folder), walked.path, walked.missing, walked.user));
      // Whatever stands under the names now is judged by the whole way again.
      VESK_ASSIGN_OR_RETURN(walked, walk(root_, false));
      if (!walked.missing.empty()) {
        return made_error(walked.path / walked.missing.front(), std::string(std::strerror(ENOENT)));
      }
    }
    VESK_TRY(belongs_to_the_way(walked.owner, walked.user, walked.path));
    VESK_TRY(clear_of_own_places(walked.folder.get(), {}));
    Result<identity::FileIdentity> owner = identity::owner_identity(walked.folder.get());
    if (!owner) return Error(HeldRootErrc::Owner, owner.error().message());
    HeldRoot held;
    held.folder = std::move(walked.folder);
    held.parent = std::move(walked.parent);
    held.path = std::move(walked.path);
    held.user = walked.user;
    held.owner = std::move(*owner);
    return held;
  }

  Result<HeldRoot> hold_above() const {
    // A trailing separator names the same folder.
    stdfs::path named = root_;
    if (!named.has_filename() && named.has_relative_path()) named = named.parent_path();
    if (!named.has_relative_path() || named.filename().empty()) {
      return refused("it has no folder above it", TrustedWalkErrc::Unusable);
    }
    const std::string name = named.filename().string();
    if (name == "." || name == "..") return refused("it has no name in the folder above it", TrustedWalkErrc::Unusable);
    VESK_ASSIGN_OR_RETURN(TrustedFolder walked, walk(named.parent_path(), true));
    if (!walked.missing.empty()) return missing_above(walked.path / walked.missing.front());
    VESK_TRY(belongs_to_the_way(walked.owner, walked.user, walked.path));
    const std::vector<std::string> below{name};
    VESK_TRY(clear_of_own_places(walked.folder.get(), below));
    HeldRoot held;
    held.parent = std::move(walked.folder);
    held.path = walked.path / name;
    held.user = walked.user;
    return held;
  }

 private:
  const stdfs::path& root_;
  const HoldRootOptions& options_;
};

}  // namespace

Result<HeldRoot> hold_root(const stdfs::path& root, const HoldRootOptions& options) {
  return Holding(root, options).hold();
}

void set_before_mkdir_for_test(std::function<void(int folder_fd, const std::string& name)> hook) {
  before_mkdir_hook() = std::move(hook);
}

}  // namespace vesk::platform::fs
