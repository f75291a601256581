#include "client-core/dev-light/align/apply.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "base/digest/digest.h"
#include "base/error/errno_text.h"
#include "base/log/log.h"
#include "base/text/ascii.h"
#include "base/text/path_names.h"
#include "base/text/utf8.h"
#include "client-core/dev-light/align/journal.h"
#include "client-core/dev-light/base/base_pin.h"
#include "client-core/dev-light/base/base_records.h"
#include "client-core/dev-light/base/shown_path.h"
#include "client-core/dev-light/rules/secret_paths.h"
#include "client-core/dev-light/snapshot/snapshot.h"
#include "platform/fd/unique_fd.h"
#include "platform/fd/write_all.h"
#include "platform/fs/beneath.h"
#include "platform/fs/file_digest.h"
#include "platform/fs/fs.h"
#include "platform/fs/held_folder.h"
#include "platform/fs/walk.h"
#include "platform/identity/rights.h"

namespace vesk::dev_light::align {

Result<platform::fs::PlacesRoot> held_parent(int folder_fd, const std::filesystem::path& shown) {
  platform::fd::UniqueFd copy(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return Error(AlignErrc::Root, errno_text(errno));
  return platform::fs::places_root_of(std::move(copy), shown);
}

std::optional<std::string> rename_no_replace(int folder_fd, const std::string& from, const std::string& to) {
  Result<std::filesystem::path> shown = platform::fs::kernel_path_of(folder_fd);
  Result<platform::fs::PlacesRoot> parent = held_parent(folder_fd, shown ? *shown : std::filesystem::path());
  if (!parent) return parent.error().message();
  Result<void> moved = parent->move_below(std::span<const std::string>(&from, 1), to);
  if (!moved) return moved.error().message();
  return std::nullopt;
}

namespace {

using platform::fd::UniqueFd;
namespace out = outcome;
namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "vesk_drovane_client_core::dev_light_apply";
constexpr std::string_view kPinName = ".vesk-base-pin.json";

// Components of a relative path: "/" alone separates; empty and "." parts
// are dropped (a leading "." is refused by check_staging_path first).
std::vector<std::string> split_rel(std::string_view rel) {
  const std::vector<std::string_view> names = text::path_names(rel);
  return {names.begin(), names.end()};
}

Result<UniqueFd> open_dir_beneath(int staging_fd, std::span<const std::string> parts) {
  return platform::fs::open_beneath(staging_fd, parts, O_PATH | O_DIRECTORY);
}

std::string error_text(const Error& e) { return errno_text(platform::fs::beneath_errno(e)); }

using platform::fs::HeldFolder;

// A folder of the staging copy, opened below it, held to act on its
// entries by name.
HeldFolder held(UniqueFd folder, const fs::path& shown) { return HeldFolder(std::move(folder), shown); }

// A folder descriptor the caller keeps (the walk's, the staging root),
// held by a copy of its own.
HeldFolder held_copy(int folder_fd, const fs::path& shown) {
  return HeldFolder(UniqueFd(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0)), shown);
}

int err_of(const Error& e) { return platform::fs::beneath_errno(e); }

// What the copy took of one live entry, compared again right before the
// swap: its kind and permission bits, its identity, and for anything but a
// folder its size and both change times (a folder's own times move with its
// entries, which are compared one by one); for a link its target. The walk
// measures only part of the tree, so this is what shows a change to the
// files it leaves out (.env, node_modules, logs) that the swap would revert.
struct EntryStamp {
  mode_t mode = 0;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
  std::string link_target;
  bool operator==(const EntryStamp&) const = default;
};

// Live entries by their path below the root.
using TreeStamps = std::map<std::string, EntryStamp>;

EntryStamp stamp_of(const struct stat& st) {
  EntryStamp s;
  s.mode = st.st_mode;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  if (!S_ISDIR(st.st_mode)) {
    s.size = st.st_size;
    s.mtime_sec = st.st_mtim.tv_sec;
    s.mtime_nsec = st.st_mtim.tv_nsec;
    s.ctime_sec = st.st_ctim.tv_sec;
    s.ctime_nsec = st.st_ctim.tv_nsec;
  }
  return s;
}

std::string below(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "/" + name;
}

using platform::fs::Ownership;

// The ownership calls, each with CAP_CHOWN raised for it alone: an agent
// that holds it permitted gives the copies and new files of another user's
// workspace their owners.
Result<void> give_owner(int fd, const Ownership& owner, mode_t mode) {
  return platform::identity::with_rights(platform::identity::kOwnerRights,
                                         [&] { return platform::fs::hand_over(fd, owner, mode); });
}
void give_link_owner(int folder_fd, const std::string& name, const Ownership& owner) {
  platform::identity::with_rights(platform::identity::kOwnerRights,
                                  [&] { platform::fs::hand_over_link(folder_fd, name, owner); });
}

// An own place of the agent (its credential store, the coding tool's
// login) in the tree: the copy would leave it out and the swap would carry
// the one in place into the backup.
constexpr std::string_view kOwnPlaceNotCarried = "one of the agent's own places, which an alignment never carries";
// Permission bits a copy keeps: never set-uid, set-gid or sticky, which
// would turn a file of one user into a program running as another once the
// copy changes hands (and which a service barred from set-id modes cannot
// set at all).
constexpr mode_t kCopiedModeBits = 0777;
// Modes of what the alignment writes that no local entry had: the
// ordinary ones, whatever the agent's own umask.
constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kNewFolderMode = 0755;

struct CopyPlaces {
  fs::path from;  // the live folder being copied, as messages name it
  fs::path to;    // its copy
};

// Copies the bytes [from, to) of `in` to the same place in `out`: in the
// kernel where it can, else through a buffer. An empty string, or the
// failure as "{path}: {system text}".
std::string copy_range(int in, int out, off_t from, off_t to, const std::string& source, const std::string& target) {
  off_t in_at = from;
  off_t out_at = from;
  bool in_kernel = true;
  while (in_kernel && in_at < to) {
    const ssize_t n = ::copy_file_range(in, &in_at, out, &out_at, static_cast<std::size_t>(to - in_at), 0);
    if (n == 0) return {};  // the file became shorter: the stamps show it changed
    if (n > 0) continue;
    if (errno == EINTR) continue;
    // File systems that cannot copy ranges: the bytes go through here.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return target + ": " + errno_text(errno);
    in_kernel = false;
  }
  char buffer[64 * 1024];
  while (in_at < to) {
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(to - in_at, static_cast<off_t>(sizeof buffer)));
    const ssize_t n = ::pread(in, buffer, want, in_at);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return source + ": " + errno_text(errno);
    }
    std::size_t written = 0;
    while (written < static_cast<std::size_t>(n)) {
      const ssize_t w = ::pwrite(out, buffer + written, static_cast<std::size_t>(n) - written,
                                 in_at + static_cast<off_t>(written));
      if (w < 0) {
        if (errno == EINTR) continue;
        return target + ": " + errno_text(errno);
      }
      written += static_cast<std::size_t>(w);
    }
    in_at += n;
  }
  return {};
}

// Copies the content of `in` (`size` bytes as it was stamped) into the
// empty file `out`, keeping its holes: a sparse file must not become the
// size it claims on disk. The file system shares the blocks where it can;
// otherwise only the ranges holding data are copied, and the size set last.
std::string copy_content(int in, int out, off_t size, const std::string& source, const std::string& target) {
  if (::ioctl(out, FICLONE, in) == 0) return {};
  off_t at = 0;
  while (at < size) {
    off_t data = ::lseek(in, at, SEEK_DATA);
    off_t hole = size;
    if (data < 0) {
      if (errno == ENXIO) break;  // nothing but a hole up to the end
      if (errno != EINVAL && errno != EOPNOTSUPP) return source + ": " + errno_text(errno);
      data = at;  // no way to tell holes: everything is data
    } else {
      hole = ::lseek(in, data, SEEK_HOLE);
      if (hole < 0) hole = size;
    }
    if (data >= size) break;
    hole = std::min(hole, size);
    if (std::string e = copy_range(in, out, data, hole, source, target); !e.empty()) return e;
    at = hole;
  }
  if (::ftruncate(out, size) != 0) return target + ": " + errno_text(errno);
  return {};
}

// Copies the regular file `name` of `from_fd` into `to_fd`, keeping its
// permission bits (set-id bits dropped), owner where the process may, and
// modification time; `copied` receives the state of the file it read,
// taken before the read.
std::optional<std::string> copy_regular_file(const HeldFolder& from, const HeldFolder& to, const std::string& name,
                                             const CopyPlaces& at, struct stat& copied) {
  const std::string source = shown(at.from / name);
  const std::string target = shown(at.to / name);
  // O_NONBLOCK: an entry swapped for a FIFO since it was listed must not
  // hold the copy; it is refused below as not a regular file.
  Result<UniqueFd> opened = from.open_entry(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) return source + ": " + errno_text(err_of(opened.error()));
  const UniqueFd in = std::move(opened).value();
  struct stat& st = copied;
  if (::fstat(in.get(), &st) != 0) return source + ": " + errno_text(errno);
  if (!S_ISREG(st.st_mode)) return source + ": " + errno_text(EINVAL);
  Result<UniqueFd> made = to.open_entry(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!made) return target + ": " + errno_text(err_of(made.error()));
  const UniqueFd outfd = std::move(made).value();
  if (std::string e = copy_content(in.get(), outfd.get(), st.st_size, source, target); !e.empty()) return e;
  // The times while the copy is still the agent's: once another user owns
  // it, only that user may set them.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(outfd.get(), times) != 0) return target + ": " + errno_text(errno);
  if (Result<void> given = give_owner(outfd.get(), Ownership{st.st_uid, st.st_gid}, st.st_mode & kCopiedModeBits);
      !given)
    return target + ": " + given.error().message();
  return std::nullopt;
}

using platform::fs::EntryKind;
using platform::fs::WalkEntry;
using platform::fs::WalkStep;

// Every walk over the live tree or its copy keeps to the workspace's path
// limits: nothing deeper is copied or compared.
platform::fs::WalkLimits tree_limits() { return snapshot::walk_limits(base::PathLimits{}); }

// Why the entry or folder `entry` lies beyond the walk's limits: for a
// folder, the limit its first entry would pass.
std::string beyond_limits(const WalkEntry& entry, bool folder) {
  const std::string path = folder ? std::string(entry.path) + "/_" : std::string(entry.path);
  return base::beyond_path_limits(path).value_or("beyond the path limits");
}

std::optional<std::string> read_link(const HeldFolder& folder, const std::string& name, const fs::path& shown_as,
                                     std::string& target) {
  Result<std::string> link = folder.link_text(name);
  if (!link) return shown(shown_as) + ": " + errno_text(err_of(link.error()));
  target = std::move(link).value();
  return std::nullopt;
}

// The folder of the live tree the walk is in, held for the entries it
// lists: taken again each time the walk enters or leaves a folder.
class WalkedFolder {
 public:
  const HeldFolder& of(const WalkEntry& entry, const fs::path& shown) {
    if (!folder_.held()) folder_ = held_copy(entry.folder_fd, shown);
    return folder_;
  }
  void moved() { folder_ = HeldFolder(); }

 private:
  HeldFolder folder_;
};

// The copying side of the bounded walk over the live tree. The copy goes
// down beside it: one folder of the copy held at a time, made when the walk
// enters the folder it copies and given that folder's owner and mode when
// the walk leaves it, the way back up checked like the live side's.
class Copier final : public platform::fs::WalkVisitor {
 public:
  Copier(int to_root, const CopyPlaces& at, const std::string& rel, std::vector<std::string>& special,
         TreeStamps& stamps)
      : to_(held_copy(to_root, at.to)), at_(at), rel_(rel), special_(special), stamps_(stamps) {}

  std::optional<std::string> error;

  WalkStep visit(const WalkEntry& entry) override {
    const std::string name(entry.name);
    const fs::path from = at_.from / std::string(entry.path);
    if (!entry.within_limits) return fail(shown(from) + ": " + beyond_limits(entry, false));
    Result<struct stat> looked = entry.look();
    if (!looked) return fail(shown(from) + ": " + errno_text(err_of(looked.error())));
    const struct stat& st = *looked;
    // The listing and the entry must agree on a folder: the walk enters
    // what the listing named one.
    if (S_ISDIR(st.st_mode) != (entry.kind == EntryKind::Folder)) return fail(shown(from) + ": " + errno_text(EAGAIN));
    if (S_ISDIR(st.st_mode)) return WalkStep::Continue;  // stamped once opened
    EntryStamp stamp = stamp_of(st);
    const HeldFolder& in = from_.of(entry, from.parent_path());
    if (S_ISLNK(st.st_mode)) {
      if (auto e = read_link(in, name, from, stamp.link_target)) return fail(*e);
      if (Result<void> linked = to_.make_link(name, stamp.link_target); !linked)
        return fail(shown(to_path(entry)) + ": " + errno_text(err_of(linked.error())));
      give_link_owner(to_.descriptor(), name, Ownership{st.st_uid, st.st_gid});
    } else if (S_ISREG(st.st_mode)) {
      struct stat copied {};
      if (auto e = copy_regular_file(in, to_, name, CopyPlaces{from.parent_path(), to_path(entry).parent_path()},
                                     copied))
        return fail(*e);
      stamp = stamp_of(copied);
    } else {
      special_.push_back(shown(from));
    }
    stamps_.insert_or_assign(below(rel_, std::string(entry.path)), std::move(stamp));
    return WalkStep::Continue;
  }

  WalkStep entered(const WalkEntry& entry, int folder_fd) override {
    from_.moved();
    struct stat opened {};
    if (::fstat(folder_fd, &opened) != 0) return fail(shown(at_.from / std::string(entry.path)) + ": " + errno_text(errno));
    struct stat here {};
    if (::fstat(to_.descriptor(), &here) != 0) return fail(shown(to_path(entry).parent_path()) + ": " + errno_text(errno));
    Result<UniqueFd> made = platform::fs::make_folder_beneath(to_.descriptor(), std::string(entry.name));
    if (!made) return fail(shown(to_path(entry)) + ": " + made.error().message());
    stamps_.insert_or_assign(below(rel_, std::string(entry.path)), stamp_of(opened));
    frames_.push_back({opened.st_uid, opened.st_gid, opened.st_mode, here.st_dev, here.st_ino});
    to_ = held(std::move(made).value(), to_path(entry));
    return WalkStep::Continue;
  }

  WalkStep left(const WalkEntry& entry) override {
    from_.moved();
    const Frame frame = frames_.back();
    frames_.pop_back();
    const std::string copy = shown(to_path(entry));
    if (Result<void> given = give_owner(to_.descriptor(), Ownership{frame.uid, frame.gid}, frame.mode & kCopiedModeBits);
        !given)
      return fail(copy + ": " + given.error().message());
    Result<UniqueFd> parent = to_.open_parent();
    if (!parent) return fail(copy + ": " + errno_text(err_of(parent.error())));
    struct stat st {};
    if (::fstat(parent->get(), &st) != 0) return fail(copy + ": " + errno_text(errno));
    if (st.st_dev != frame.parent_dev || st.st_ino != frame.parent_ino) return fail(copy + ": " + errno_text(ESTALE));
    to_ = held(std::move(parent).value(), to_path(entry).parent_path());
    return WalkStep::Continue;
  }

  // A folder beyond the limits cannot be copied whole: the alignment is
  // refused rather than swapping in a tree without it. A folder on another
  // mount is not the workspace's: its copy is an empty folder.
  WalkStep left_out(const WalkEntry& entry, platform::fs::LeftOut why) override {
    const fs::path from = at_.from / std::string(entry.path);
    if (why == platform::fs::LeftOut::BeyondLimits) return fail(shown(from) + ": " + beyond_limits(entry, true));
    if (why == platform::fs::LeftOut::OwnPlace) return fail(shown(from) + ": " + std::string(kOwnPlaceNotCarried));
    const std::string name(entry.name);
    Result<struct stat> looked = entry.look();
    if (!looked) return fail(shown(from) + ": " + errno_text(err_of(looked.error())));
    const struct stat& st = *looked;
    Result<UniqueFd> made = platform::fs::make_folder_beneath(to_.descriptor(), name);
    if (!made) return fail(shown(to_path(entry)) + ": " + made.error().message());
    if (Result<void> given = give_owner(made->get(), Ownership{st.st_uid, st.st_gid}, st.st_mode & kCopiedModeBits);
        !given)
      return fail(shown(to_path(entry)) + ": " + given.error().message());
    stamps_.insert_or_assign(below(rel_, std::string(entry.path)), stamp_of(st));
    return WalkStep::Continue;
  }

 private:
  // A folder of the copy on the way down: whose and which mode it gets when
  // it is filled, and the folder of the copy it was made in.
  struct Frame {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    dev_t parent_dev;
    ino_t parent_ino;
  };

  WalkStep fail(std::string text) {
    error = std::move(text);
    return WalkStep::Stop;
  }
  fs::path to_path(const WalkEntry& entry) const { return at_.to / std::string(entry.path); }

  HeldFolder to_;      // the folder of the copy the walk is in
  WalkedFolder from_;  // the folder of the live tree it copies
  const CopyPlaces& at_;
  const std::string& rel_;
  std::vector<std::string>& special_;
  TreeStamps& stamps_;
  std::vector<Frame> frames_;
};

// Copies the open folder `from_fd` (the entry `rel` of the live tree, ""
// for the root) into the open folder `to_fd`, stamping every entry it
// copies in `stamps`. Both sides go down by descriptor through the bounded
// walk: an entry swapped for a link while the copy runs is refused, never
// followed, and no depth costs more than a few descriptors.
std::optional<std::string> copy_into(int from_fd, int to_fd, const CopyPlaces& at, const std::string& rel,
                                     std::vector<std::string>& special, TreeStamps& stamps) {
  Copier copier(to_fd, at, rel, special, stamps);
  const Result<void> walked = platform::fs::walk_tree(from_fd, copier, tree_limits());
  if (copier.error) return copier.error;
  if (!walked) return shown(at.from / platform::fs::walk_failure(walked.error()).path) + ": " + walked.error().message();
  return std::nullopt;
}

// Stamps every entry of the live tree as the copy stamps it.
class Stamper final : public platform::fs::WalkVisitor {
 public:
  Stamper(const fs::path& folder, const std::string& rel, TreeStamps& stamps)
      : folder_(folder), rel_(rel), stamps_(stamps) {}

  std::optional<std::string> error;

  WalkStep visit(const WalkEntry& entry) override {
    const std::string name(entry.name);
    const fs::path shown_as = folder_ / std::string(entry.path);
    if (!entry.within_limits) return fail(shown(shown_as) + ": " + beyond_limits(entry, false));
    Result<struct stat> looked = entry.look();
    if (!looked) return fail(shown(shown_as) + ": " + errno_text(err_of(looked.error())));
    const struct stat& st = *looked;
    EntryStamp stamp = stamp_of(st);
    if (S_ISLNK(st.st_mode)) {
      if (auto e = read_link(in_.of(entry, shown_as.parent_path()), name, shown_as, stamp.link_target)) return fail(*e);
    }
    stamps_.insert_or_assign(below(rel_, std::string(entry.path)), std::move(stamp));
    return WalkStep::Continue;
  }

  WalkStep entered(const WalkEntry&, int) override {
    in_.moved();
    return WalkStep::Continue;
  }
  WalkStep left(const WalkEntry&) override {
    in_.moved();
    return WalkStep::Continue;
  }

  WalkStep left_out(const WalkEntry& entry, platform::fs::LeftOut why) override {
    if (why == platform::fs::LeftOut::OtherMount) return WalkStep::Continue;
    if (why == platform::fs::LeftOut::OwnPlace) {
      return fail(shown(folder_ / std::string(entry.path)) + ": " + std::string(kOwnPlaceNotCarried));
    }
    return fail(shown(folder_ / std::string(entry.path)) + ": " + beyond_limits(entry, true));
  }

 private:
  WalkStep fail(std::string text) {
    error = std::move(text);
    return WalkStep::Stop;
  }

  const fs::path& folder_;
  const std::string& rel_;
  TreeStamps& stamps_;
  WalkedFolder in_;
};

// Every entry below the open folder `dir_fd` (shown as `folder`) as it
// stands now, stamped as the copy stamps.
std::optional<std::string> stamp_tree(int dir_fd, const fs::path& folder, const std::string& rel,
                                      TreeStamps& stamps) {
  Stamper stamper(folder, rel, stamps);
  const Result<void> walked = platform::fs::walk_tree(dir_fd, stamper, tree_limits());
  if (stamper.error) return stamper.error;
  if (!walked) return shown(folder / platform::fs::walk_failure(walked.error()).path) + ": " + walked.error().message();
  return std::nullopt;
}

// What differs between the live tree now (the open folder `root_fd`, shown
// as `root`) and the copy: the first entry,
// in path order, that is changed, new or gone, or why the live tree could
// not be listed (an entry vanishing under the listing, as a rule); nothing
// when every entry is as copied.
std::optional<std::string> moved_since_copy(int root_fd, const fs::path& root, const TreeStamps& copied) {
  TreeStamps now;
  if (auto e = stamp_tree(root_fd, root, "", now)) return *e;
  const auto changed = [](const std::string& path) { return path + " non e' piu' com'era nella copia"; };
  auto a = copied.begin();
  auto b = now.begin();
  while (a != copied.end() || b != now.end()) {
    if (a == copied.end()) return changed(b->first);
    if (b == now.end() || a->first < b->first) return changed(a->first);
    if (b->first < a->first || !(a->second == b->second)) return changed(b->first);
    ++a;
    ++b;
  }
  return std::nullopt;
}

// Whether the entry `name` of the root's folder `parent`, not followed, is
// the file or folder `fd` holds.
bool same_entry(int fd, const platform::fs::PlacesRoot& parent, const std::string& name) {
  struct stat held {};
  Result<struct stat> named = parent.look_below(std::span<const std::string>(&name, 1));
  return ::fstat(fd, &held) == 0 && named && held.st_dev == named->st_dev && held.st_ino == named->st_ino;
}

// The folder `parts` below the staging root, held to act on its entries.
Result<HeldFolder> staging_folder(int staging_fd, std::span<const std::string> parts, const fs::path& shown_as) {
  VESK_ASSIGN_OR_RETURN(UniqueFd folder, open_dir_beneath(staging_fd, parts));
  return held(std::move(folder), shown_as);
}

// Removes the folders a deletion emptied, from the deleted file's parent up,
// never the staging root; the first folder that stays ends the walk.
void prune_empty(int staging_fd, std::span<const std::string> parts) {
  for (std::size_t depth = parts.size() - 1; depth >= 1; --depth) {
    Result<HeldFolder> parent = staging_folder(staging_fd, parts.first(depth - 1), {});
    if (!parent) return;
    if (!parent->remove_entry(parts[depth - 1], true)) return;
  }
}

std::optional<std::string> delete_entry(int staging_fd, const fs::path& p, std::span<const std::string> parts) {
  Result<HeldFolder> parent = staging_folder(staging_fd, parts.first(parts.size() - 1), p.parent_path());
  if (!parent) {
    const int err = platform::fs::beneath_errno(parent.error());
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;  // the file is gone already
    return "remove " + shown(p) + ": " + errno_text(err);
  }
  if (Result<void> removed = parent->remove_entry(parts.back()); !removed && err_of(removed.error()) != ENOENT)
    return "remove " + shown(p) + ": " + errno_text(err_of(removed.error()));
  prune_empty(staging_fd, parts);
  return std::nullopt;
}

// Why the parent folder of `rel` could not be made: a local file in the way
// is local work and named as such.
std::string mkdir_failure(int staging_fd, const fs::path& staging, std::span<const std::string> parts,
                          const std::string& rel, int err) {
  for (std::size_t depth = parts.size() - 1; depth >= 1; --depth) {
    fs::path ancestor = staging;
    for (std::size_t i = 0; i < depth; ++i) ancestor /= parts[i];
    Result<HeldFolder> folder = staging_folder(staging_fd, parts.first(depth - 1), ancestor.parent_path());
    Result<struct stat> st = folder ? folder->look(parts[depth - 1], true) : Result<struct stat>(folder.error());
    if (st && !S_ISDIR(st->st_mode))
      return "non posso creare " + base::shown_path_text(rel) + ": " + shown(ancestor) +
             " esiste come FILE e la base nuova lo vuole come cartella \xE2\x80\x94 e' lavoro locale, quindi non lo "
             "tocco";
  }
  fs::path parent = staging;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
  return "mkdir " + shown(parent) + ": " + errno_text(err);
}

// Makes the folder `name` in `folder_fd` where it is missing, as the
// workspace's owner would have: `owner`'s, mode 0755 whatever the umask.
// 0 or the errno.
int make_folder(const HeldFolder& folder, const std::string& name, const Ownership& owner) {
  if (Result<void> made = folder.make_folder(name, 0700); !made) {
    const int err = err_of(made.error());
    return err == EEXIST ? 0 : err;
  }
  Result<UniqueFd> made = folder.open_entry(name, O_RDONLY | O_DIRECTORY);
  if (!made) return err_of(made.error());
  Result<void> given = give_owner(made->get(), owner, kNewFolderMode);
  return given ? 0 : platform::fs::beneath_errno(given.error());
}

// `seen_locally`: the plan measured a local file at `rel` and may replace
// it. Otherwise a file found there is local work the walk leaves out (a log,
// build output), which the plan never compared, and it stays. What is made
// new belongs to `owner` (the workspace root's), with the ordinary modes;
// a replaced file keeps its owner and mode.
// `fill` writes the content to the file's descriptor as it comes; its
// failure is the text returned.
using FillFile = std::function<std::optional<std::string>(int fd)>;

std::optional<std::string> write_entry(int staging_fd, const fs::path& staging, const fs::path& p,
                                       std::span<const std::string> parts, const std::string& rel,
                                       const FillFile& fill, bool seen_locally, const Ownership& owner) {
  // Parent folders, one level at a time from a descriptor below the staging root.
  int err = 0;
  for (std::size_t depth = 0; depth + 1 < parts.size() && err == 0; ++depth) {
    Result<HeldFolder> folder = staging_folder(staging_fd, parts.first(depth), {});
    err = folder ? make_folder(*folder, parts[depth], owner) : platform::fs::beneath_errno(folder.error());
  }
  Result<HeldFolder> parent = staging_folder(staging_fd, parts.first(parts.size() - 1), p.parent_path());
  if (err == 0 && !parent) err = platform::fs::beneath_errno(parent.error());
  if (err != 0) return mkdir_failure(staging_fd, staging, parts, rel, err);

  const std::string& name = parts.back();
  Result<struct stat> st = parent->look(name);
  if (st && S_ISDIR(st->st_mode) && !parent->remove_entry(name, true))
    return "non posso scrivere " + base::shown_path_text(rel) +
           ": esiste come cartella NON vuota e la base nuova lo vuole come file \xE2\x80\x94 dentro c'e' roba di chi "
           "lavora, quindi non la cancello";

  Result<UniqueFd> file = Error(AlignErrc::Io, errno_text(ENOENT)).with_detail(ENOENT);
  if (seen_locally) file = parent->open_entry(name, O_WRONLY | O_TRUNC);
  const bool made = !file;
  if (made && (!seen_locally || err_of(file.error()) == ENOENT)) {
    file = parent->open_entry(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file && err_of(file.error()) == EEXIST && !seen_locally)
      return "non posso scrivere " + base::shown_path_text(rel) +
             ": c'e' gia' un file locale che la misura dell'albero non vede, quindi il piano non l'ha confrontato "
             "\xE2\x80\x94 e' lavoro locale, quindi non lo sostituisco";
  }
  if (!file) return "write " + shown(p) + ": " + errno_text(err_of(file.error()));
  if (made) {
    if (Result<void> given = give_owner(file->get(), owner, kNewFileMode); !given)
      return "write " + shown(p) + ": " + given.error().message();
  }
  if (std::optional<std::string> failed = fill(file->get())) return failed;
  if (::close(file->release()) != 0) return "write " + shown(p) + ": " + errno_text(errno);
  return std::nullopt;
}

// Whether anything (a file, a folder, a link) stands at `parts` below the
// staging root; a path whose folders are missing holds nothing.
bool stands(int staging_fd, std::span<const std::string> parts) {
  if (parts.empty()) return true;
  Result<HeldFolder> parent = staging_folder(staging_fd, parts.first(parts.size() - 1), {});
  return parent && parent->look(parts.back()).ok();
}

// The SHA-256 of the file at `parts` below the staging root, read in
// pieces: a file of the base is never held whole.
Result<std::string> hash_beneath(int staging_fd, const fs::path& p, std::span<const std::string> parts) {
  Result<UniqueFd> file = platform::fs::open_beneath(staging_fd, parts, O_RDONLY);
  if (!file) return Error(AlignErrc::Io, "rilettura " + shown(p) + ": " + error_text(file.error()));
  Result<std::string> digest = platform::fs::sha256_of(file->get());
  if (!digest) return Error(AlignErrc::Io, "rilettura " + shown(p) + ": " + digest.error().message());
  return digest;
}

AlignJournal build_journal(const ApplyRequest& r) {
  const AlignPlan& plan = *r.plan;
  AlignJournal j;
  j.version = 1;
  j.alignment_id = r.alignment_id;
  j.target_base_manifest_hash = r.target_base_manifest_hash;
  j.observed_tree_hash = r.observed_tree_hash;
  j.observed_base_manifest_hash = r.observed_base_manifest_hash;
  j.checkpoint_receipt_id = r.checkpoint_receipt_id;
  j.pin_advanced = plan.pin_may_advance;
  j.counts = {.updated = plan.updates.size(),
              .deleted = plan.deletes.size(),
              .preserved = plan.preserved.size(),
              .already_aligned = plan.already_aligned,
              .conflicts = plan.conflicts.size()};
  for (const auto& c : plan.conflicts) j.conflict_paths.push_back(c.path);
  // Paths are bytes; the journal is JSON text.
  j.backup = text::to_utf8_lossy(r.backup.string());
  return j;
}

// The folders an alignment works in: the root's folder and the live root,
// held by the caller, and the staging copy made below the root's folder.
struct Held {
  int parent = -1;  // the root's folder (the caller's), to flush its entries
  // The same folder, where each of its entries is reached, judged and
  // acted on (its copy of the descriptor).
  platform::fs::PlacesRoot places = platform::fs::PlacesRoot::none();
  std::string root_name, staging_name, backup_name;
  int root = -1;     // the live tree (the caller's)
  UniqueFd staging;  // made here, exclusively
  Ownership owner;   // the live root's owner and group
};


// Takes the caller's folders and makes the staging folder beside the root
// exclusively: a name taken meanwhile (a link planted there, a folder
// someone made) is refused, never followed or written into.
std::optional<std::string> hold_folders(const ApplyRequest& r, Held& held) {
  held.root_name = name_of(r.root);
  held.staging_name = name_of(r.staging);
  held.backup_name = name_of(r.backup);
  held.parent = r.parent_fd;
  held.root = r.root_fd;
  Result<Ownership> owner = platform::fs::ownership_of(held.root);
  if (!owner) return shown(r.root) + ": " + owner.error().message();
  held.owner = *owner;
  Result<platform::fs::PlacesRoot> places = held_parent(held.parent, r.staging.parent_path());
  if (!places) return shown(r.staging.parent_path()) + ": " + places.error().message();
  held.places = std::move(places).value();
  Result<UniqueFd> staging = held.places.make_own_folder_below(std::span<const std::string>(&held.staging_name, 1));
  if (!staging) return shown(r.staging) + ": " + staging.error().message();
  held.staging = std::move(*staging);
  if (r.made_staging != nullptr) r.made_staging->reset(::fcntl(held.staging.get(), F_DUPFD_CLOEXEC, 0));
  return std::nullopt;
}

}  // namespace

std::string shown(const fs::path& p) { return base::shown_path_text(p.native()); }

std::string name_of(const fs::path& p) { return p.filename().string(); }

Result<std::vector<std::string>> copy_tree(int from_fd, int to_fd, const fs::path& from_shown,
                                           const fs::path& to_shown) {
  std::vector<std::string> special;
  TreeStamps stamps;
  if (auto e = copy_into(from_fd, to_fd, CopyPlaces{from_shown, to_shown}, "", special, stamps))
    return Error(AlignErrc::Io, std::move(*e));
  return special;
}

Result<fs::path> check_staging_path(int staging_fd, const fs::path& staging, std::string_view rel) {
  if (rel.empty()) return Error(AlignErrc::PathRefused, "path relativo vuoto");
  const std::string text = base::shown_path_text(rel);
  if (rel.front() == '/') return Error(AlignErrc::PathRefused, "path assoluto rifiutato: " + text);
  const std::vector<std::string> parts = split_rel(rel);
  const auto& skipped = snapshot::TOP_LEVEL_SKIPPED;
  const bool bad =
      parts.empty() || rel.substr(0, rel.find('/')) == "." ||
      std::find(skipped.begin(), skipped.end(), parts.front()) != skipped.end() ||
      std::any_of(parts.begin(), parts.end(), [](const std::string& p) {
        return p == ".." || p.find('\\') != std::string::npos || p.find('\0') != std::string::npos;
      });
  if (bad) return Error(AlignErrc::PathRefused, "componente di path non ammessa in " + text);
  // The walk never measures these, so the plan cannot see what is there; and
  // a base must not plant keys or credentials, whatever the workspace holds.
  if (std::optional<std::string> reason = rules::is_walk_secret_path(rel)) {
    return Error(AlignErrc::PathRefused, "path " + text + " rifiutato dalla lista dei segreti: " + *reason);
  }
  fs::path joined = staging;
  for (const std::string& part : parts) joined /= part;
  fs::path so_far = staging;
  for (std::size_t depth = 0; depth < parts.size(); ++depth) {
    so_far /= parts[depth];
    // Each name looked at in its folder as opened below the staging root; a
    // folder that is not there yet holds no link.
    Result<HeldFolder> folder =
        staging_folder(staging_fd, std::span<const std::string>(parts).first(depth), so_far.parent_path());
    if (!folder) break;
    Result<struct stat> st = folder->look(parts[depth]);
    if (st && S_ISLNK(st->st_mode))
      return Error(AlignErrc::PathRefused, "path " + text + " attraversa un symlink (" + shown(so_far) +
                                               ") \xE2\x80\x94 rifiutato: seguirlo scriverebbe fuori dallo staging");
  }
  return joined;
}

std::optional<std::string> write_sidecar(int folder_fd, const std::string& name, const fs::path& shown_path,
                                         std::string_view bytes, platform::fs::ReaderBound reader,
                                         const Ownership& owner) {
  const std::string path = shown(shown_path);
  // A sidecar its reader would refuse is never written, by the platform's
  // rule for every writer.
  if (auto refused = platform::fs::refused_write(bytes, reader)) {
    return "scrittura del sidecar " + path + ": " + refused->why();
  }
  const HeldFolder folder = held_copy(folder_fd, shown_path.parent_path());
  if (Result<void> removed = folder.remove_entry(name); !removed && err_of(removed.error()) != ENOENT)
    return "rimozione del sidecar " + path + ": " + errno_text(err_of(removed.error()));
  Result<UniqueFd> opened = folder.open_entry(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!opened) return "creazione del sidecar " + path + ": " + errno_text(err_of(opened.error()));
  UniqueFd file = std::move(opened).value();
  if (Result<void> given = give_owner(file.get(), owner, kNewFileMode); !given)
    return "creazione del sidecar " + path + ": " + given.error().message();
  if (const int err = platform::fd::write_all(file.get(), bytes.data(), bytes.size()); err != 0)
    return "scrittura del sidecar " + path + ": " + errno_text(err);
  if (::fsync(file.get()) != 0 || ::close(file.release()) != 0)
    return "scrittura del sidecar " + path + ": " + errno_text(errno);
  return std::nullopt;
}

ApplyOutcome apply_alignment(const ApplyRequest& r) {
  const AlignPlan& plan = *r.plan;
  AlignSyncBridge& bridge = *r.bridge;

  // Copy the live tree into a staging folder made for this run, both held
  // by descriptor from here to the swap.
  Held held;
  if (auto e = hold_folders(r, held)) return out::Failed{"copia dello staging fallita: " + *e};
  TreeStamps copied;
  {
    std::vector<std::string> special;
    if (auto e = copy_into(held.root, held.staging.get(), CopyPlaces{r.root, r.staging}, "", special, copied)) {
      return out::Failed{"copia dello staging fallita: " + *e};
    }
    if (!special.empty()) {
      log::warn(kLogTarget, "allineamento rifiutato: l'albero contiene nodi non ordinari (fifo/socket/device)",
                {{"quanti", special.size()}});
      return out::SpecialNodes{std::move(special)};
    }
  }
  const UniqueFd& staging_fd = held.staging;

  // Deletions.
  for (const auto& entry : plan.deletes) {
    Result<fs::path> p = check_staging_path(staging_fd.get(), r.staging, entry.path);
    if (!p) return out::Failed{p.error().message()};
    const std::vector<std::string> parts = split_rel(entry.path);
    if (auto e = delete_entry(staging_fd.get(), *p, parts)) return out::Failed{*e};
  }

  // Writes. A file the walk never measures is written only where nothing
  // stands: what stands there is local work the plan could not compare.
  for (const std::string& path : plan.secrets_not_written) {
    log::info(kLogTarget, "file segreto della base nuova non scritto", {{"path", path}});
  }
  std::set<std::string> kept;
  for (const auto& entry : plan.updates) {
    if (!entry.local_sha256 && !snapshot::is_measured_path(entry.path) &&
        stands(staging_fd.get(), split_rel(entry.path))) {
      log::info(kLogTarget, "file locale non misurato lasciato com'e' al posto di quello della base nuova",
                {{"path", entry.path.view()}});
      kept.insert(entry.path);
      continue;
    }
    if (!entry.write_sha256) return out::Failed{"scrittura senza sha256"};
    Result<fs::path> p = check_staging_path(staging_fd.get(), r.staging, entry.path);
    if (!p) return out::Failed{p.error().message()};
    const std::vector<std::string> parts = split_rel(entry.path);
    // The blob goes to its file as it arrives, its digest taken on the way.
    const std::string expected(*entry.write_sha256);
    const FillFile fetch_into = [&](int fd) -> std::optional<std::string> {
      Sha256 digest;
      Result<void> fetched = bridge.fetch_blob_into(expected, [&](std::string_view piece) -> Result<void> {
        digest.update(piece);
        if (const int err = platform::fd::write_all(fd, piece.data(), piece.size()); err != 0)
          return Error(AlignErrc::Io, "write " + shown(*p) + ": " + errno_text(err));
        return ok();
      });
      if (!fetched) return fetched.error().message();
      const std::string found = hex_encode(digest.finish());
      if (!text::ascii_iequals(found, expected))
        return "verifica fallita su " + base::shown_path_text(entry.path) + ": atteso " + expected + ", trovato " + found;
      return std::nullopt;
    };
    if (auto e = write_entry(staging_fd.get(), r.staging, *p, parts, entry.path, fetch_into,
                             entry.local_sha256.has_value(), held.owner))
      return out::Failed{*e};
  }

  // Verification of what was written.
  for (const auto& entry : plan.updates) {
    if (kept.contains(entry.path)) continue;
    Result<fs::path> p = check_staging_path(staging_fd.get(), r.staging, entry.path);
    if (!p) return out::Failed{p.error().message()};
    Result<std::string> hashed = hash_beneath(staging_fd.get(), *p, split_rel(entry.path));
    if (!hashed) return out::Failed{hashed.error().message()};
    const std::string& found = *hashed;
    const std::string expected = entry.write_sha256 ? std::string(*entry.write_sha256) : std::string();
    if (!text::ascii_iequals(found, expected))
      return out::Failed{"verifica fallita su " + base::shown_path_text(entry.path) + ": atteso " + expected + ", trovato " + found};
  }

  // First re-measure of the live tree.
  {
    Result<std::string> measured = bridge.observe_tree(held.root);
    if (!measured) return out::Failed{measured.error().message()};
    const std::string& hash = *measured;
    if (!text::ascii_iequals(hash, r.observed_tree_hash))
      return out::Race{"albero cambiato durante la preparazione (atteso " + r.observed_tree_hash + ", misurato " +
                       hash + ")"};
  }

  // New base pin, only when no conflict holds it back.
  if (plan.pin_may_advance) {
    const std::string name(kPinName);
    if (auto e = write_sidecar(staging_fd.get(), name, r.staging / name, r.new_pin,
                               platform::fs::ReaderBound(base::kMaxPinBytes), held.owner))
      return out::Failed{*e};
  }

  // Journal.
  {
    Result<std::string> bytes = write_align_journal(build_journal(r));
    if (!bytes) return out::Failed{"serializzazione del diario: " + std::string(bytes.error().message())};
    const std::string name(kJournalFileName);
    if (auto e = write_sidecar(staging_fd.get(), name, r.staging / name, *bytes,
                               platform::fs::ReaderBound(kMaxAlignJournalBytes), held.owner)) {
      return out::Failed{*e};
    }
  }

  // Second re-measure, as close to the swap as possible.
  {
    Result<std::string> measured = bridge.observe_tree(held.root);
    if (!measured) return out::Failed{measured.error().message()};
    const std::string& hash = *measured;
    if (!text::ascii_iequals(hash, r.observed_tree_hash))
      return out::Race{"albero cambiato appena prima dello scambio (atteso " + r.observed_tree_hash +
                       ", misurato " + hash + ")"};
  }

  // Re-authorisation.
  if (std::optional<std::string> problem = bridge.reauthorize())
    return out::Race{"l'autorizzazione non vale piu' al momento dello scambio: " + *problem};

  // The copy of the root takes the root's owner and mode, as every folder
  // below it took its own; until now it was the agent's alone, so nobody
  // else could reach into it while it was prepared.
  {
    struct stat st {};
    if (::fstat(held.root, &st) != 0) return out::Failed{"copia dello staging fallita: " + errno_text(errno)};
    if (Result<void> given = give_owner(staging_fd.get(), held.owner, st.st_mode & kCopiedModeBits);
        !given)
      return out::Failed{"copia dello staging fallita: " + shown(r.staging) + ": " + given.error().message()};
    // The root's owner's from here on, to remove as any folder of theirs
    // should the swap not happen: no longer marked as the agent's own.
    if (Result<void> released = platform::fs::release_own_folder(staging_fd.get()); !released)
      return out::Failed{"copia dello staging fallita: " + shown(r.staging) + ": " + released.error().message()};
  }

  // Every copied and written file reaches the device before the swap makes
  // it live: otherwise a power cut could leave empty or torn files under a
  // journal that says the alignment completed.
  if (::syncfs(staging_fd.get()) != 0) return out::Failed{"sincronizzazione dello staging: " + errno_text(errno)};

  // The re-measures see only what the walk measures; the swap would also
  // revert every other live entry changed since the copy (an edited .env,
  // a new log). Each one is compared with what was copied, last of all.
  if (std::optional<std::string> moved = moved_since_copy(held.root, r.root, copied)) {
    return out::Race{"albero cambiato appena prima dello scambio (" + *moved + ")"};
  }

  // Only the folder made and filled here becomes the root: the swap goes by
  // name, and whoever may write beside the root could have put another
  // folder under the staging name.
  const int parent = held.parent;
  {
    if (!same_entry(staging_fd.get(), held.places, held.staging_name))
      return out::Failed{"swap: " + shown(r.staging) + " non e' piu' la copia preparata: non la metto al posto di " +
                         shown(r.root)};
  }
  // Likewise only the folder copied goes aside: a root renamed away and
  // something else put under its name since would otherwise be moved.
  if (!same_entry(held.root, held.places, held.root_name)) {
    return out::Race{"albero cambiato appena prima dello scambio (" + shown(r.root) +
                     " non e' piu' la cartella copiata)"};
  }
  held.staging.reset();

  // Move the live tree aside, by name in the held folder: a root swapped
  // for a link since is moved as the link, never followed.
  if (std::optional<std::string> e1 = r.rename(parent, held.root_name, held.backup_name))
    return out::Failed{"swap: non ho potuto spostare l'albero originale: " + *e1};
  (void)::fsync(parent);  // the rename survives a power cut

  // Move the new tree in, or put the old one back.
  if (std::optional<std::string> e1 = r.rename(parent, held.staging_name, held.root_name)) {
    if (std::optional<std::string> e2 = r.rename(parent, held.backup_name, held.root_name)) {
      return out::Failed{"SWAP FALLITO E RIPRISTINO FALLITO \xE2\x80\x94 l'albero e' in " + shown(r.backup) +
                         " e va rimesso a mano in " + shown(r.root) + ": " + *e2 + " (causa originale: " + *e1 +
                         ")"};
    }
    (void)::fsync(parent);
    return out::RolledBack{*e1};
  }
  (void)::fsync(parent);
  return out::Applied{.pin_advanced = plan.pin_may_advance, .backup = r.backup};
}

}  // namespace vesk::dev_light::align
