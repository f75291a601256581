#include "platform/held-root/held_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include "platform/fs/beneath.h"
#include "platform/fs/file_systems.h"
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

std::function<void(int, const std::string&)>& after_made_below_hook() {
  static std::function<void(int, const std::string&)> hook;
  return hook;
}

std::function<void(int, const std::string&)>& before_act_below_hook() {
  static std::function<void(int, const std::string&)> hook;
  return hook;
}

void before_act_below(int folder_fd, const std::string& name) {
  if (before_act_below_hook()) before_act_below_hook()(folder_fd, name);
}

class Holding {
 public:
  Holding(const stdfs::path& root, const HoldRootOptions& options)
      : root_(root), options_(options), may_hold_own_places_(options.may_hold_own_places) {}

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
    VESK_TRY(holds_files(walked->folder.get(), walked->path));
    return walked;
  }

  // The folder a root is or is made in lies on a file system of files: on
  // the kernel's own (processes, control groups, tracing, configuration) a
  // folder made is a kernel object, and one the agent made as root there
  // outlives it. A root judged against the agent's own places must also
  // lie on a disk or memory file system this kernel keeps itself, by a list
  // of those: on any other (an overlay of layers, a user-space or network
  // file system, one the list does not know) a folder may show another
  // folder's files, an own place's too, under identities of that file
  // system's making, so no place can be told there.
  Result<void> holds_files(int folder, const stdfs::path& shown) const {
    const std::optional<FileSystemType> on = file_system_of(folder);
    if (!on) {
      return refused("folder " + shown.string() + " cannot be examined: " + std::strerror(errno),
                     TrustedWalkErrc::Unusable);
    }
    if (on->kind == FileSystemKind::KernelObjects) {
      return refused("folder " + shown.string() + " is on the kernel's " + std::string(on->name) +
                         " file system, which holds no files",
                     TrustedWalkErrc::Unusable);
    }
    if (on->kind == FileSystemKind::LocalFiles || options_.own_place) return ok();
    const std::string system = on->name.empty() ? "a file system of a kind the agent does not know"
                                                : "the " + std::string(on->name) + " file system";
    return refused("folder " + shown.string() + " is on " + system +
                       ", where the agent's own places cannot be told by their identity",
                   TrustedWalkErrc::Unusable);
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
    if (names.empty()) return may_hold_own_places_ ? own->check_within(folder, root_) : own->check(folder, root_);
    if (!may_hold_own_places_) return own->check_made_below(folder, names, root_);
    // Names that stand already (as folders, not followed) are judged as the
    // root they reach; the rest as folders still to be made.
    UniqueFd standing;
    std::size_t reached = 0;
    for (; reached < names.size(); ++reached) {
      const std::span<const std::string> one(&names[reached], 1);
      Result<UniqueFd> next = open_beneath(standing ? standing.get() : folder, one, O_PATH | O_DIRECTORY);
      if (!next) break;
      standing = std::move(next).value();
    }
    if (reached == names.size()) return own->check_within(standing.get(), root_);
    return own->check_made_below(standing ? standing.get() : folder, names.subspan(reached), root_);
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
  const bool may_hold_own_places_;
};

Error system_error(int err) { return Error(BeneathErrc::System, std::strerror(err)).with_detail(err); }

// The open file or folder `fd` (O_PATH), found as `name` in the folder
// `in` at `folder`, judged against `own` where it landed: a folder by
// itself, anything else by the folder it lies in and its own identity.
Result<void> judge_landing(const OwnPlaces& own, int in, int fd, const std::string& name, const stdfs::path& folder) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_error(errno);
  if (S_ISDIR(st.st_mode)) return own.check_within(fd, folder / name);
  return own.check_file_within(in, fd, name, folder);
}

// The judged O_PATH descriptor `fd` opened again with `flags`: a folder
// through itself, anything else through the descriptor's own entry in
// /proc, so nothing but what was judged is ever opened.
Result<UniqueFd> reopened(UniqueFd fd, int flags) {
  if ((flags & O_PATH) != 0 && (flags & O_DIRECTORY) == 0) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_error(errno);
  if (S_ISDIR(st.st_mode)) return open_beneath(fd.get(), {}, flags);
  if ((flags & O_DIRECTORY) != 0) return system_error(ENOTDIR);
  const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
  UniqueFd again(::open(proc.c_str(), (flags & ~O_NOFOLLOW) | O_CLOEXEC));
  if (!again) return system_error(errno);
  return again;
}

// How far the way below a root went, walked as the root's owner: the
// deepest folder reached and its path, and why the next name was not
// reached (nothing: every name was), with what stands there where it is a
// mount (opened, never entered), to be judged.
struct Descent {
  UniqueFd folder;
  stdfs::path path;
  std::size_t reached = 0;
  std::optional<Error> stopped;
  UniqueFd mount;
};

// Down `names` from the folder `from` (at `shown`), one name at a time as
// a folder, never crossing a mount. Runs as the root's owner: the kernel
// refuses what that user could not reach.
Result<Descent> descend(int from, const stdfs::path& shown, std::span<const std::string> names) {
  Descent out;
  VESK_ASSIGN_OR_RETURN(out.folder, open_beneath(from, {}, O_PATH | O_DIRECTORY));
  out.path = shown;
  for (const std::string& name : names) {
    const std::span<const std::string> one(&name, 1);
    Result<UniqueFd> next = open_beneath(out.folder.get(), one, O_PATH | O_DIRECTORY);
    if (!next) {
      if (next.error().is(BeneathErrc::Escape)) {
        BeneathOptions crossing;
        crossing.refuse_mounts = false;
        if (Result<UniqueFd> beyond = open_beneath(out.folder.get(), one, O_PATH, crossing); beyond) {
          out.mount = std::move(beyond).value();
        }
      }
      out.stopped = std::move(next).error();
      return out;
    }
    out.folder = std::move(next).value();
    out.path /= name;
    ++out.reached;
  }
  return out;
}

bool is_missing(const Error& error) { return error.is(BeneathErrc::System) && beneath_errno(error) == ENOENT; }

// Where a descent stopped at a mount, what the mount shows judged first: a
// mount of an own place below a root is named as that place.
Result<void> judge_mount_met(const SharedOwnPlaces& own, const Descent& descent, std::span<const std::string> names) {
  if (!own || !descent.mount || descent.reached >= names.size()) return ok();
  return judge_landing(*own, descent.folder.get(), descent.mount.get(), names[descent.reached], descent.path);
}

// The folder a name below a places root lies in, reached and judged, with
// its path for texts; the name itself judged as what it lands on.
struct Landing {
  UniqueFd folder;  // O_PATH
  stdfs::path path;
  // What was judged at the name: opened (O_PATH, never a link) or, for a
  // link, only its identity; both empty where the name is free.
  UniqueFd leaf;
  std::optional<std::pair<dev_t, ino_t>> identity;
};

std::optional<std::pair<dev_t, ino_t>> identity_of(const struct stat& st) {
  return std::make_pair(st.st_dev, st.st_ino);
}

// Down `rest` but its last name from the root, as its owner (`as_owner`),
// never crossing a mount; the folder reached judged, and the last name as
// what it lands on: what stands there (a file by its identity, a folder as
// a folder), a mount by what it shows, a name still free by the place
// still to be made there. A link at the name is judged by its name: it is
// never followed, only replaced or removed as itself.
template <typename AsOwner>
Result<Landing> land(const HeldRoot& held, std::span<const std::string> rest, const AsOwner& as_owner) {
  if (rest.empty()) return system_error(EINVAL);
  const SharedOwnPlaces own = installed_own_places();
  VESK_ASSIGN_OR_RETURN(Descent descent, as_owner([&] {
                          return descend(held.folder.get(), held.path, rest.first(rest.size() - 1));
                        }));
  VESK_TRY(judge_mount_met(own, descent, rest));
  if (descent.stopped) return std::move(*descent.stopped);
  const int in = descent.folder.get();
  Result<UniqueFd> leaf = as_owner([&] { return open_beneath(in, rest.last(1), O_PATH); });
  Landing out{std::move(descent.folder), std::move(descent.path), {}, std::nullopt};
  if (leaf) {
    if (own) VESK_TRY(judge_landing(*own, in, leaf->get(), rest.back(), out.path));
    struct stat st {};
    if (::fstat(leaf->get(), &st) != 0) return system_error(errno);
    out.identity = identity_of(st);
    out.leaf = std::move(leaf).value();
    return out;
  }
  if (leaf.error().is(BeneathErrc::Escape)) {
    if (own) {
      BeneathOptions crossing;
      crossing.refuse_mounts = false;
      Result<UniqueFd> beyond = as_owner([&] { return open_beneath(in, rest.last(1), O_PATH, crossing); });
      if (beyond) VESK_TRY(judge_landing(*own, in, beyond->get(), rest.back(), out.path));
    }
    return std::move(leaf).error();
  }
  if (own) VESK_TRY(own->check_entry_within(in, rest.back(), out.path));
  // A link is judged by its name, never followed; its identity is its own.
  Result<struct stat> link = as_owner([&]() -> Result<struct stat> {
    struct stat st {};
    if (::fstatat(in, rest.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return system_error(errno);
    return st;
  });
  if (link && S_ISLNK(link->st_mode)) out.identity = identity_of(*link);
  return out;
}

// Whether `name` of the open folder `in`, not followed, is the entry
// `identity` names.
bool still_there(int in, const std::string& name, const std::pair<dev_t, ino_t>& identity) {
  struct stat st {};
  return ::fstatat(in, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && identity_of(st) == identity;
}

// The folder `judged` (O_PATH), opened readable by the agent itself where
// it is a folder make_own_folder_below made and nobody handed over: the
// agent's own, private (0700: nobody else may reach into it, so whatever it
// holds the agent put there), and holding the agent's mark, a file of its
// own that only the agent puts in such a folder. Any other folder of the
// agent's user, or one it shares, is none: nothing.
Result<std::optional<UniqueFd>> left_by_the_agent(int judged) {
  const auto private_own = [](const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
  };
  struct stat st {};
  if (::fstat(judged, &st) != 0) return system_error(errno);
  if (!private_own(st)) return std::optional<UniqueFd>();
  Result<UniqueFd> opened = open_beneath(judged, {}, O_RDONLY | O_DIRECTORY);
  if (!opened) return std::move(opened).error();
  // Judged again as opened: the same folder, still private.
  struct stat again {};
  if (::fstat(opened->get(), &again) != 0) return system_error(errno);
  if (!private_own(again) || identity_of(again) != identity_of(st)) return std::optional<UniqueFd>();
  const std::string mark(kOwnFolderMark);
  struct stat marked {};
  if (::fstatat(opened->get(), mark.c_str(), &marked, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(marked.st_mode) ||
      marked.st_uid != ::geteuid())
    return std::optional<UniqueFd>();
  return std::optional<UniqueFd>(std::move(opened).value());
}

// A folder that is, holds or lies in an own place is neither moved nor
// removed: either takes the place away from the name the installed list
// knows it by (a home moved aside as a backup would carry the credential
// store with it). Judged by the descriptor landed on, as `shown`; a file or
// a link was judged as itself when it was landed on.
Result<void> judge_carried(const SharedOwnPlaces& own, const Landing& landed, const stdfs::path& shown) {
  if (!own || !landed.leaf) return ok();
  struct stat st {};
  if (::fstat(landed.leaf.get(), &st) != 0) return system_error(errno);
  if (!S_ISDIR(st.st_mode)) return ok();
  return own->check(landed.leaf.get(), shown);
}

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

Result<std::string> PlacesRoot::read_below(std::span<const std::string> rest, std::uint64_t max_bytes) const {
  const auto owner = [this](auto&& work) { return as_owner(work); };
  Result<Landing> landed = land(held_, rest, owner);
  if (!landed) {
    if (is_missing(landed.error())) return Error(FsErrc::NotFound, std::strerror(ENOENT));
    return std::move(landed).error();
  }
  const int in = landed->folder.get();
  VESK_ASSIGN_OR_RETURN(UniqueFd file, as_owner([&] { return open_file_at(in, rest.back(), max_bytes); }));
  // What was opened, judged before a byte of it is read.
  if (const SharedOwnPlaces own = installed_own_places()) {
    VESK_TRY(own->check_file_within(in, file.get(), rest.back(), landed->path));
  }
  return read_open_file(file, max_bytes);
}

Result<struct stat> PlacesRoot::look_below(std::span<const std::string> rest) const {
  const auto owner = [this](auto&& work) { return as_owner(work); };
  VESK_ASSIGN_OR_RETURN(Landing landed, land(held_, rest, owner));
  return as_owner([&]() -> Result<struct stat> {
    struct stat st {};
    if (::fstatat(landed.folder.get(), rest.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return system_error(errno);
    return st;
  });
}

Result<std::optional<ReplaceFailure>> PlacesRoot::replace_landed(
    std::span<const std::string> rest, const ReplaceOptions& options,
    const std::function<std::optional<ReplaceFailure>(int folder)>& replace) const {
  const auto owner = [this](auto&& work) { return as_owner(work); };
  VESK_ASSIGN_OR_RETURN(Landing landed, land(held_, rest, owner));
  const SharedOwnPlaces own = installed_own_places();
  if (own && options.fixed_temp) {
    VESK_TRY(own->check_entry_within(landed.folder.get(), options.temp_prefix, landed.path));
  }
  return as_owner([&]() -> Result<std::optional<ReplaceFailure>> {
    // Readable, so that the folder's entries can be flushed: the same
    // folder, opened through the descriptor judged.
    VESK_ASSIGN_OR_RETURN(UniqueFd folder, open_beneath(landed.folder.get(), {}, O_RDONLY | O_DIRECTORY));
    return replace(folder.get());
  });
}

Result<std::optional<ReplaceFailure>> PlacesRoot::replace_below(std::span<const std::string> rest,
                                                                const ReplaceFill& fill, ReaderBound reader,
                                                                const ReplaceOptions& options) const {
  return replace_landed(rest, options, [&](int folder) {
    return replace_in_folder(folder, rest.back(), fill, reader, options);
  });
}

// The bytes go whole to the file layer's own replace of bytes, which judges
// them against the reader before it makes anything.
Result<std::optional<ReplaceFailure>> PlacesRoot::replace_below(std::span<const std::string> rest,
                                                                std::string_view bytes, ReaderBound reader,
                                                                const ReplaceOptions& options) const {
  if (std::optional<ReplaceFailure> refused = refused_write(bytes, reader)) return refused;
  return replace_landed(rest, options, [&](int folder) {
    return replace_in_folder(folder, rest.back(), bytes, reader, options);
  });
}

Result<bool> PlacesRoot::remove_below(std::span<const std::string> rest) const {
  const auto owner = [this](auto&& work) { return as_owner(work); };
  Result<Landing> landed = land(held_, rest, owner);
  if (!landed) {
    if (is_missing(landed.error())) return false;
    return std::move(landed).error();
  }
  return as_owner([&]() -> Result<bool> {
    if (::unlinkat(landed->folder.get(), rest.back().c_str(), 0) == 0) return true;
    if (errno == ENOENT) return false;
    return system_error(errno);
  });
}

Result<UnnamedFile> PlacesRoot::unnamed_file(const UnnamedFileOptions& options) const {
  if (const SharedOwnPlaces own = installed_own_places()) VESK_TRY(own->check_within(held_.folder.get(), held_.path));
  return as_owner([&] { return UnnamedFile::create(held_.folder.get(), options); });
}

Result<bool> PlacesRoot::publish_below(UnnamedFile& file, std::span<const std::string> rest) const {
  if (rest.empty()) return system_error(EINVAL);
  VESK_ASSIGN_OR_RETURN(UniqueFd made, make_below(rest.first(rest.size() - 1)));
  stdfs::path path = held_.path;
  for (const std::string& name : rest.first(rest.size() - 1)) path /= name;
  if (const SharedOwnPlaces own = installed_own_places()) {
    Result<UniqueFd> leaf = as_owner([&] { return open_beneath(made.get(), rest.last(1), O_PATH); });
    if (leaf) {
      VESK_TRY(judge_landing(*own, made.get(), leaf->get(), rest.back(), path));
    } else {
      VESK_TRY(own->check_entry_within(made.get(), rest.back(), path));
    }
  }
  return as_owner([&]() -> Result<bool> {
    VESK_ASSIGN_OR_RETURN(UniqueFd folder, open_beneath(made.get(), {}, O_RDONLY | O_DIRECTORY));
    Result<void> linked = file.publish(folder.get(), rest.back());
    if (!linked) {
      if (unnamed_file_errno(linked.error()) == EEXIST) return false;
      return std::move(linked).error();
    }
    // The new name made durable; the file is in place either way.
    (void)::fsync(folder.get());
    return true;
  });
}

Result<void> PlacesRoot::move_below(std::span<const std::string> rest, const std::string& to) const {
  if (rest.empty() || !plain_name(to)) return system_error(EINVAL);
  const auto owner = [this](auto&& work) { return as_owner(work); };
  VESK_ASSIGN_OR_RETURN(Landing landed, land(held_, rest, owner));
  if (!landed.identity) return system_error(ENOENT);
  const int in = landed.folder.get();
  const SharedOwnPlaces own = installed_own_places();
  if (own) VESK_TRY(own->check_entry_within(in, to, landed.path));
  const std::string& from = rest.back();
  VESK_TRY(judge_carried(own, landed, landed.path / from));
  const auto put_back = [&] { (void)::renameat2(in, to.c_str(), in, from.c_str(), RENAME_NOREPLACE); };
  VESK_TRY(as_owner([&]() -> Result<void> {
    before_act_below(in, from);
    if (::renameat2(in, from.c_str(), in, to.c_str(), RENAME_NOREPLACE) != 0) return system_error(errno);
    if (still_there(in, to, *landed.identity)) return ok();
    // Something else stood under the name by the time of the rename: it
    // goes back where it stood, and only what was judged is ever moved.
    put_back();
    return system_error(ESTALE);
  }));
  // A place made in the folder (or moved into it) between the judgement
  // and the rename went with it: judged again, and the folder put back.
  if (Result<void> carried = judge_carried(own, landed, landed.path / from); !carried) {
    (void)as_owner([&]() -> Result<void> {
      put_back();
      return ok();
    });
    return carried;
  }
  return ok();
}

Result<bool> PlacesRoot::remove_tree_below(std::span<const std::string> rest) const {
  const auto owner = [this](auto&& work) { return as_owner(work); };
  Result<Landing> landed = land(held_, rest, owner);
  if (!landed) {
    if (is_missing(landed.error())) return false;
    return std::move(landed).error();
  }
  if (!landed->identity) return false;
  const int in = landed->folder.get();
  const std::string& name = rest.back();
  struct stat st {};
  if (landed->leaf && ::fstat(landed->leaf.get(), &st) != 0) return system_error(errno);
  const bool folder = landed->leaf && S_ISDIR(st.st_mode);
  VESK_TRY(judge_carried(installed_own_places(), *landed, landed->path / name));
  // A private folder of the agent's own that a kill left: emptied by the
  // agent itself through the very descriptor judged, as the owner may
  // neither read it nor remove what it holds; removed by its name below.
  bool emptied = false;
  if (folder) {
    VESK_ASSIGN_OR_RETURN(std::optional<UniqueFd> own_left, left_by_the_agent(landed->leaf.get()));
    if (own_left) {
      before_act_below(in, name);
      VESK_TRY(empty_folder_beneath(own_left->get()));
      emptied = true;
    }
  }
  return as_owner([&]() -> Result<bool> {
    if (!folder) {
      // A file or a link, judged as itself: removed only while it stands.
      before_act_below(in, name);
      if (!still_there(in, name, *landed->identity)) return system_error(ESTALE);
      if (::unlinkat(in, name.c_str(), 0) == 0) return true;
      if (errno == ENOENT) return false;
      return system_error(errno);
    }
    // Emptied through the descriptor judged, then removed by its name only
    // once empty. A folder the owner may not read (one the agent made for
    // itself and emptied) is removed only where it is empty already.
    if (!emptied) {
      Result<UniqueFd> opened = open_beneath(landed->leaf.get(), {}, O_RDONLY | O_DIRECTORY);
      if (!opened && beneath_errno(opened.error()) != EACCES) return std::move(opened).error();
      before_act_below(in, name);
      if (opened) VESK_TRY(empty_folder_beneath(opened->get()));
    }
    if (!still_there(in, name, *landed->identity)) return system_error(ESTALE);
    if (::unlinkat(in, name.c_str(), AT_REMOVEDIR) == 0) return true;
    if (errno == ENOENT) return false;
    return system_error(errno);
  });
}

Result<UniqueFd> PlacesRoot::make_own_folder_below(std::span<const std::string> rest) const {
  const auto owner = [this](auto&& work) { return as_owner(work); };
  VESK_ASSIGN_OR_RETURN(Landing landed, land(held_, rest, owner));
  if (landed.identity) return system_error(EEXIST);
  // Made by the agent itself, not as the owner: until it is handed over,
  // nobody else reaches into it.
  VESK_ASSIGN_OR_RETURN(UniqueFd made, make_folder_beneath(landed.folder.get(), rest.back()));
  // Marked before anything else goes in, and the mark made durable: a
  // folder a kill or a power cut leaves with anything in it is marked.
  const std::string mark(kOwnFolderMark);
  UniqueFd marked(::openat(made.get(), mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!marked || ::fsync(made.get()) != 0) return system_error(errno);
  return made;
}

Result<void> release_own_folder(int made) {
  // Only the mark as made: an empty file of the agent's own.
  const std::string mark(kOwnFolderMark);
  struct stat st {};
  if (::fstatat(made, mark.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok();
    return system_error(errno);
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size != 0) return ok();
  if (::unlinkat(made, mark.c_str(), 0) != 0 && errno != ENOENT) return system_error(errno);
  return ok();
}

Result<UniqueFd> PlacesRoot::open_below(std::span<const std::string> rest, int flags) const {
  if ((flags & O_CREAT) != 0 || rest.empty()) return system_error(EINVAL);
  const SharedOwnPlaces own = installed_own_places();
  // Reached as the root's owner; judged here, with the agent's own rights
  // to its places; opened for use as the owner again.
  VESK_ASSIGN_OR_RETURN(Descent descent, as_owner([&] {
                          return descend(held_.folder.get(), held_.path, rest.first(rest.size() - 1));
                        }));
  VESK_TRY(judge_mount_met(own, descent, rest));
  if (descent.stopped) return std::move(*descent.stopped);
  const int in = descent.folder.get();
  Result<UniqueFd> leaf = as_owner([&] { return open_beneath(in, rest.last(1), O_PATH); });
  if (!leaf && own) {
    if (leaf.error().is(BeneathErrc::Escape)) {
      BeneathOptions crossing;
      crossing.refuse_mounts = false;
      Result<UniqueFd> beyond = as_owner([&] { return open_beneath(in, rest.last(1), O_PATH, crossing); });
      if (beyond) VESK_TRY(judge_landing(*own, in, beyond->get(), rest.back(), descent.path));
    } else if (is_missing(leaf.error())) {
      // Nothing there yet: whatever the caller makes under the name must
      // not become a place still missing.
      VESK_TRY(own->check_entry_within(in, rest.back(), descent.path));
    }
  }
  if (!leaf) return leaf;
  if (own) VESK_TRY(judge_landing(*own, in, leaf->get(), rest.back(), descent.path));
  return reopen(leaf->get(), flags);
}

Result<UniqueFd> PlacesRoot::open_root(int flags) const {
  if ((flags & O_CREAT) != 0) return system_error(EINVAL);
  if (const SharedOwnPlaces own = installed_own_places()) VESK_TRY(own->check_within(held_.folder.get(), held_.path));
  return as_owner([&]() -> Result<UniqueFd> { return open_beneath(held_.folder.get(), {}, flags); });
}

Result<UniqueFd> PlacesRoot::reopen(int judged, int flags) const {
  return as_owner([&]() -> Result<UniqueFd> {
    UniqueFd copy(::fcntl(judged, F_DUPFD_CLOEXEC, 0));
    if (!copy) return system_error(errno);
    return reopened(std::move(copy), flags);
  });
}

Result<UniqueFd> PlacesRoot::make_below(std::span<const std::string> rest) const {
  const SharedOwnPlaces own = installed_own_places();
  VESK_ASSIGN_OR_RETURN(Descent descent, as_owner([&] { return descend(held_.folder.get(), held_.path, rest); }));
  VESK_TRY(judge_mount_met(own, descent, rest));
  if (descent.stopped) {
    if (!is_missing(*descent.stopped)) return std::move(*descent.stopped);
    // The folders still to be made, judged as a whole before the first is
    // made: they may lead to a place still missing, or into one.
    const std::span<const std::string> missing = rest.subspan(descent.reached);
    if (own) {
      stdfs::path made = descent.path;
      for (const std::string& name : missing) made /= name;
      VESK_TRY(own->check_made_below(descent.folder.get(), missing, made));
    }
    VESK_ASSIGN_OR_RETURN(descent.folder, as_owner([&]() -> Result<UniqueFd> {
                            UniqueFd at = std::move(descent.folder);
                            for (const std::string& name : missing) {
                              if (::mkdirat(at.get(), name.c_str(), 0777) != 0) {
                                if (errno != EEXIST) return system_error(errno);
                              } else if (after_made_below_hook()) {
                                after_made_below_hook()(at.get(), name);
                              }
                              VESK_ASSIGN_OR_RETURN(at, open_beneath(at.get(), std::span<const std::string>(&name, 1),
                                                                     O_PATH | O_DIRECTORY));
                            }
                            return at;
                          }));
    for (const std::string& name : missing) descent.path /= name;
  }
  if (own) VESK_TRY(own->check_within(descent.folder.get(), descent.path));
  return std::move(descent.folder);
}

Result<void> PlacesRoot::judge_below(std::span<const std::string> rest) const {
  const SharedOwnPlaces own = installed_own_places();
  if (!own) return ok();
  if (rest.empty()) return own->check_within(held_.folder.get(), held_.path);
  VESK_ASSIGN_OR_RETURN(Descent descent, as_owner([&] {
                          return descend(held_.folder.get(), held_.path, rest.first(rest.size() - 1));
                        }));
  VESK_TRY(judge_mount_met(own, descent, rest));
  if (descent.stopped) {
    if (!is_missing(*descent.stopped)) return std::move(*descent.stopped);
    const std::span<const std::string> missing = rest.subspan(descent.reached);
    stdfs::path made = descent.path;
    for (const std::string& name : missing) made /= name;
    return own->check_made_below(descent.folder.get(), missing, made);
  }
  const int in = descent.folder.get();
  Result<UniqueFd> leaf = as_owner([&] { return open_beneath(in, rest.last(1), O_PATH); });
  if (leaf) return judge_landing(*own, in, leaf->get(), rest.back(), descent.path);
  if (leaf.error().is(BeneathErrc::Escape)) {
    BeneathOptions crossing;
    crossing.refuse_mounts = false;
    Result<UniqueFd> beyond = as_owner([&] { return open_beneath(in, rest.last(1), O_PATH, crossing); });
    if (beyond) VESK_TRY(judge_landing(*own, in, beyond->get(), rest.back(), descent.path));
    return leaf.error();
  }
  if (is_missing(leaf.error())) return own->check_entry_within(in, rest.back(), descent.path);
  return leaf.error();
}

Result<PlacesRoot> hold_places_root(const stdfs::path& root, const HoldRootOptions& options) {
  HoldRootOptions held_options = options;
  if (held_options.absent == AbsentRoot::Report) held_options.absent = AbsentRoot::Refuse;
  held_options.folder_above = false;
  held_options.readable = false;
  held_options.may_hold_own_places = true;
  VESK_ASSIGN_OR_RETURN(HeldRoot held, Holding(root, held_options).hold());
  return PlacesRoot(std::move(held));
}

Result<PlacesRoot> places_root_of(UniqueFd folder, stdfs::path path) {
  Result<identity::FileIdentity> owner = identity::owner_identity(folder.get());
  if (!owner) return Error(HeldRootErrc::Owner, owner.error().message());
  HeldRoot held;
  held.folder = std::move(folder);
  held.path = std::move(path);
  held.user = owner->uid;
  held.owner = std::move(*owner);
  return PlacesRoot(std::move(held));
}

Result<PlacesRoot> places_root_of(HeldRoot held) {
  if (!held.folder) return system_error(ENOENT);
  return PlacesRoot(std::move(held));
}

Result<HeldRoot> hold_root(const stdfs::path& root, const HoldRootOptions& options) {
  return Holding(root, options).hold();
}

void set_before_mkdir_for_test(std::function<void(int folder_fd, const std::string& name)> hook) {
  before_mkdir_hook() = std::move(hook);
}

void set_after_made_below_for_test(std::function<void(int folder_fd, const std::string& name)> hook) {
  after_made_below_hook() = std::move(hook);
}

void set_before_act_below_for_test(std::function<void(int folder_fd, const std::string& name)> hook) {
  before_act_below_hook() = std::move(hook);
}

}  // namespace vesk::platform::fs
