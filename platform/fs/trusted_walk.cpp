#include "platform/fs/trusted_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "base/text/path_names.h"

namespace vesk::platform::fs {
namespace {

// As many links as the kernel itself follows for one name.
constexpr int kMaxLinks = 40;

Error untrusted(std::string text) { return Error(TrustedWalkErrc::Untrusted, std::move(text)); }
Error unusable(std::string text) { return Error(TrustedWalkErrc::Unusable, std::move(text)); }

void split_into(std::string_view text, std::deque<std::string>& out, bool front) {
  const std::vector<std::string_view> names = text::path_names(text);
  out.insert(front ? out.begin() : out.end(), names.begin(), names.end());
}

// The folders from "/" down to where the walk stands, each held open, with
// their resolved names.
class Way {
 public:
  bool start() {
    fd::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return false;
    folders_.push_back(std::move(root));
    names_.clear();
    return true;
  }
  void back_to_root() {
    folders_.resize(1);
    names_.clear();
  }
  void up() {
    if (folders_.size() > 1) {
      folders_.pop_back();
      names_.pop_back();
    }
  }
  void down(fd::UniqueFd folder, std::string name) {
    folders_.push_back(std::move(folder));
    names_.push_back(std::move(name));
  }
  int current() const { return folders_.back().get(); }
  // The folder the current one was found in; -1 at "/".
  int above_current() const { return folders_.size() > 1 ? folders_[folders_.size() - 2].get() : -1; }
  std::filesystem::path path() const { return below(std::nullopt); }
  std::filesystem::path below(const std::optional<std::string>& name) const {
    std::string out;
    for (const auto& n : names_) out += "/" + n;
    if (name) out += "/" + *name;
    return out.empty() ? std::filesystem::path("/") : std::filesystem::path(out);
  }
  // The last folder and the one it was found in, handed over.
  std::pair<fd::UniqueFd, fd::UniqueFd> take_last_two() {
    fd::UniqueFd last = std::move(folders_.back());
    fd::UniqueFd parent;
    if (folders_.size() > 1) {
      parent = std::move(folders_[folders_.size() - 2]);
    } else {
      parent = fd::UniqueFd(::fcntl(last.get(), F_DUPFD_CLOEXEC, 0));
    }
    return {std::move(last), std::move(parent)};
  }

 private:
  std::vector<fd::UniqueFd> folders_;
  std::vector<std::string> names_;
};

// Whom the walk acts for, and how a refusal names who may own a step.
class Owners {
 public:
  explicit Owners(const TrustedWalkOptions& options)
      : named_(options.user), owners_text_(options.owners_text), judges_(options.judge) {
    if (named_) user_ = *named_;
  }

  bool judges() const { return judges_; }

  uid_t user() const { return user_.value_or(0); }

  // Why a folder owned by `uid` is not on a trusted way, or nothing; the
  // first folder root does not own decides the user where none was named,
  // and `found` says this folder did.
  std::optional<std::string> refuse_folder(uid_t uid, const std::string& named, bool& found) {
    found = false;
    if (uid == 0) return std::nullopt;
    if (!user_) {
      user_ = uid;
      first_ = named;
      found = true;
      return std::nullopt;
    }
    if (uid == *user_) return std::nullopt;
    if (named_) return named + " is not owned by " + owners_text_;
    return named + " is owned by user " + std::to_string(uid) + ", not by root or user " + std::to_string(*user_) +
           " who owns " + first_;
  }

  // Whether a link owned by `uid` may be followed: root's, or the named
  // user's. A link the walk's found user owns is theirs to re-point at
  // whatever root owns.
  std::optional<std::string> refuse_link(uid_t uid, const std::string& path) const {
    if (!judges_ || uid == 0 || (named_ && uid == *named_)) return std::nullopt;
    return "link " + path + " is not owned by " + (named_ ? owners_text_ : std::string("root"));
  }

  // A sticky folder open to writes: root's, or the named user's.
  bool sticky_trusted(uid_t uid) const { return uid == 0 || (named_ && uid == *named_); }

 private:
  std::optional<uid_t> named_;
  std::string owners_text_;
  bool judges_ = true;
  std::optional<uid_t> user_;
  std::string first_;
};

// The folder the walk stands in, judged in `role`; its stat in `st`.
Result<void> judge_current(const Way& way, const WalkRole& role, Owners& owners, struct stat& st) {
  const std::string named = role.what + " " + way.path().string();
  if (::fstat(way.current(), &st) != 0) return unusable(named + " cannot be examined: " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return unusable(named + " is not a folder");
  if (!owners.judges()) return ok();
  bool found = false;
  if (auto why = owners.refuse_folder(st.st_uid, named, found)) return untrusted(std::move(*why));
  // A folder says whose it is only where nobody else could have made it: in
  // a folder open to others' writes (sticky or not) anyone may make the name
  // first, and the walk would then act for whoever did.
  if (found && way.above_current() >= 0) {
    struct stat above {};
    if (::fstat(way.above_current(), &above) != 0) {
      return unusable(named + " cannot be examined: " + std::strerror(errno));
    }
    if ((above.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return untrusted(named + " lies in a folder others may write: anyone could have made it");
    }
  }
  const bool sticky = role.sticky_ok && (st.st_mode & S_ISVTX) != 0 && owners.sticky_trusted(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) return untrusted(named + " is writable by group or others");
  return ok();
}

// The link's text, or nothing with `err` set.
std::optional<std::string> read_link(int folder, const std::string& name, int& err) {
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t n = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
  if (n < 0) {
    err = errno;
    return std::nullopt;
  }
  if (n == 0 || static_cast<std::size_t>(n) >= buffer.size()) {
    err = n == 0 ? ENOENT : ENAMETOOLONG;
    return std::nullopt;
  }
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// The names left once the first missing one was met, as names below the
// deepest existing folder; nothing where one of them is "..": as for the
// system, a path stepping back out of a missing folder names nothing, and
// the names after it would be taken as missing while a folder nobody
// judged may stand under them.
std::optional<std::vector<std::string>> missing_names(std::string first, std::deque<std::string>& pending) {
  std::vector<std::string> out{std::move(first)};
  for (std::string& name : pending) {
    if (name == ".") continue;
    if (name == "..") return std::nullopt;
    out.push_back(std::move(name));
  }
  return out;
}

// Whether the walk judges the folders and links it meets (the trusted walk),
// or only follows the way as the system does (way_steps, judge_way).
enum class Judging { On, Off };
// Called with the folder a name is about to be looked up in and the name.
using OnLookUp = std::function<void(const Way& way, const std::string& name)>;

// What watches a walk besides its own judging: the names looked up
// (way_steps), and each entry met, which the caller may judge and stop at
// (judge_way; the last entry may then be of any kind).
struct Watch {
  OnLookUp on_look_up;
  const WayJudge* on_entry = nullptr;
};

// A walk the caller's judge stopped; nobody reads its text.
Error stopped() { return untrusted("stopped by its judge"); }

// The one walk over a path's names, for the trusted walk, the steps of a
// way and a judge of its entries: "." stays, ".." climbs from the folder the
// walk stands in (where the last link led), a link's text takes the place of
// its name.
Result<TrustedFolder> walk_way(const std::filesystem::path& path, const TrustedWalkOptions& options, Judging judging,
                               const Watch& watch) {
  const bool judge = judging == Judging::On;
  // Hands an entry (or where it could not be looked at, `err`) to the
  // caller's judge; true where the walk is to stop.
  const auto entry_judged = [&watch](const std::filesystem::path& at, const struct stat& st, int err) {
    return watch.on_entry != nullptr && (*watch.on_entry)(WayEntry{at, st, err});
  };
  if (!path.is_absolute()) {
    (void)entry_judged(path, {}, EINVAL);
    return unusable(path.string() + " is not absolute");
  }
  // A name is cut at a NUL by every system call: it would be looked up as
  // another one than the text shows.
  if (path.native().find('\0') != std::string::npos) {
    (void)entry_judged(path, {}, EINVAL);
    return unusable(path.string() + " holds a NUL");
  }
  const WalkRoles roles = options.roles ? options.roles : [](const std::filesystem::path&, bool) { return WalkRole{}; };
  Owners owners(options);
  Way way;
  if (!way.start()) return unusable("folder / cannot be examined: " + std::string(std::strerror(errno)));
  struct stat st {};
  if (watch.on_entry != nullptr) {
    const int err = ::fstat(way.current(), &st) == 0 ? 0 : errno;
    if (entry_judged("/", st, err) || err != 0) return stopped();
  }
  std::deque<std::string> pending;
  split_into(path.native(), pending, false);
  std::vector<std::string> missing;
  int links = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      way.up();
      continue;
    }
    // The folder a name is looked up in decides what the name leads to.
    if (judge) VESK_TRY(judge_current(way, roles(way.path(), false), owners, st));
    if (watch.on_look_up) watch.on_look_up(way, name);
    const std::filesystem::path step = way.below(name);
    const WalkRole role = roles(step, pending.empty());
    struct stat entry {};
    if (::fstatat(way.current(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (err == ENOENT && options.allow_missing) {
        std::optional<std::vector<std::string>> rest = missing_names(name, pending);
        if (rest) {
          missing = std::move(*rest);
          pending.clear();
          break;
        }
      }
      (void)entry_judged(step, entry, err);
      return unusable(role.what + " " + step.string() + " cannot be examined: " + std::strerror(err));
    }
    if (entry_judged(step, entry, 0)) return stopped();
    if (S_ISLNK(entry.st_mode)) {
      // Whoever owns a link can put another in its place, even in a sticky
      // folder; the folder holding it was judged above.
      if (auto why = owners.refuse_link(entry.st_uid, step.string()); why && judge) return untrusted(std::move(*why));
      int err = ELOOP;
      std::optional<std::string> target;
      if (++links <= kMaxLinks) target = read_link(way.current(), name, err);
      if (!target) {
        (void)entry_judged(step, entry, err);
        return unusable(role.what + " " + step.string() + " cannot be examined: " + std::strerror(err));
      }
      if (target->front() == '/') way.back_to_root();
      split_into(*target, pending, true);
      continue;
    }
    // The last entry a judge of entries looked at may be a file: the way
    // ends at it. Below a file there is nothing (the system says ENOTDIR).
    if (watch.on_entry != nullptr && !S_ISDIR(entry.st_mode)) {
      if (pending.empty()) return TrustedFolder{};
      (void)entry_judged(step / pending.front(), entry, ENOTDIR);
      return unusable(role.what + " " + step.string() + " is not a folder");
    }
    // O_NOFOLLOW: a link put in place since the look above is not followed
    // (the open fails and the walk refuses).
    fd::UniqueFd next(::openat(way.current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int err = errno;
      (void)entry_judged(step, entry, err);
      if (err == ENOTDIR) return unusable(role.what + " " + step.string() + " is not a folder");
      return unusable(role.what + " " + step.string() + " cannot be examined: " + std::strerror(err));
    }
    way.down(std::move(next), std::move(name));
  }
  // The folder the walk ends at; where names are missing below it, it is
  // the one they will be made in.
  if (judge) VESK_TRY(judge_current(way, roles(way.path(), missing.empty()), owners, st));
  TrustedFolder out;
  out.path = way.path();
  auto [folder, parent] = way.take_last_two();
  if (!folder || !parent) return unusable("folder " + out.path.string() + " cannot be examined: " +
                                          std::strerror(errno));
  out.folder = std::move(folder);
  out.parent = std::move(parent);
  out.missing = std::move(missing);
  out.user = owners.user();
  out.owner = st.st_uid;
  out.group = st.st_gid;
  return out;
}

}  // namespace

Result<TrustedFolder> walk_trusted_folder(const std::filesystem::path& path, const TrustedWalkOptions& options) {
  return walk_way(path, options, Judging::On, Watch{});
}

std::vector<WayStep> way_steps(const std::filesystem::path& path) {
  std::vector<WayStep> steps;
  // Where the way ends, and why, is the trusted walk's to say: the steps
  // met up to there are all that is asked.
  Watch watch;
  watch.on_look_up = [&steps](const Way& way, const std::string& name) { steps.push_back({way.path(), name}); };
  (void)walk_way(path, {}, Judging::Off, watch);
  return steps;
}

void judge_way(const std::filesystem::path& path, const WayJudge& judge) {
  Watch watch;
  watch.on_entry = &judge;
  // Where the way ends, and why, was handed to the judge as it happened.
  (void)walk_way(path, {}, Judging::Off, watch);
}

}  // namespace vesk::platform::fs
