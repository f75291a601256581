#include "host-agent/agentic-turn/folder_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "platform/fd/unique_fd.h"

namespace vesk::llm_agentic {
namespace {

// As many links as the kernel itself follows for one name.
constexpr int kMaxLinks = 40;

Error untrusted(std::string text) { return Error(FolderWalkErrc::Untrusted, std::move(text)); }

bool owned_by_us(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// Why another user could change the folder described by `st`, or nothing.
std::optional<std::string> changeable_by_others(const struct stat& st, const std::string& named, bool sticky_ok) {
  if (!S_ISDIR(st.st_mode)) return named + " is not a folder";
  if (!owned_by_us(st.st_uid)) return named + " is not owned by the agent's user or root";
  const bool sticky = sticky_ok && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) return named + " is writable by group or others";
  return std::nullopt;
}

void split_into(std::string_view text, std::deque<std::string>& out, bool front) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    if (end > start) names.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (front) {
    out.insert(out.begin(), names.begin(), names.end());
  } else {
    out.insert(out.end(), names.begin(), names.end());
  }
}

// The folders from "/" down to where the walk stands, each held open (no
// name of them is looked up again), with their resolved paths.
class Way {
 public:
  bool start() {
    platform::fd::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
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
  void down(platform::fd::UniqueFd folder, std::string name) {
    folders_.push_back(std::move(folder));
    names_.push_back(std::move(name));
  }
  int current() const { return folders_.back().get(); }
  std::filesystem::path path() const { return below(std::nullopt); }
  std::filesystem::path below(const std::optional<std::string>& name) const {
    std::string out;
    for (const auto& n : names_) out += "/" + n;
    if (name) out += "/" + *name;
    return out.empty() ? std::filesystem::path("/") : std::filesystem::path(out);
  }

 private:
  std::vector<platform::fd::UniqueFd> folders_;
  std::vector<std::string> names_;
};

// The folder the walk stands in, judged in `role`.
Result<void> judge_current(const Way& way, const FolderRole& role) {
  struct stat st {};
  const std::string named = role.what + " " + way.path().string();
  if (::fstat(way.current(), &st) != 0) return untrusted(named + " cannot be examined: " + std::strerror(errno));
  if (auto why = changeable_by_others(st, named, role.sticky_ok)) return untrusted(std::move(*why));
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

}  // namespace

Result<std::filesystem::path> walk_owned_folder(const std::filesystem::path& path, const FolderRoles& roles) {
  if (!path.is_absolute()) return untrusted(path.string() + " is not absolute");
  // A name is cut at a NUL by every system call: it would be looked up as
  // another one than the text shows.
  if (path.native().find('\0') != std::string::npos) return untrusted(path.string() + " holds a NUL");
  Way way;
  if (!way.start()) return untrusted("folder / cannot be examined: " + std::string(std::strerror(errno)));
  std::deque<std::string> pending;
  split_into(path.native(), pending, false);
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
    VESK_TRY(judge_current(way, roles(way.path(), false)));
    const std::filesystem::path step = way.below(name);
    const FolderRole role = roles(step, pending.empty());
    struct stat st {};
    if (::fstatat(way.current(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return untrusted(role.what + " " + step.string() + " cannot be examined: " + std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode)) {
      // Whoever owns a link can put another in its place, even in a sticky
      // folder; the folder holding it was judged above.
      if (!owned_by_us(st.st_uid)) {
        return untrusted("link " + step.string() + " is not owned by the agent's user or root");
      }
      int err = ELOOP;
      std::optional<std::string> target;
      if (++links <= kMaxLinks) target = read_link(way.current(), name, err);
      if (!target) {
        return untrusted(role.what + " " + step.string() + " cannot be examined: " + std::strerror(err));
      }
      if (target->front() == '/') way.back_to_root();
      split_into(*target, pending, true);
      continue;
    }
    // O_NOFOLLOW: a link put in place since the look above is not followed
    // (the open fails and the walk refuses).
    platform::fd::UniqueFd next(
        ::openat(way.current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int err = errno;
      if (err == ENOTDIR) return untrusted(role.what + " " + step.string() + " is not a folder");
      return untrusted(role.what + " " + step.string() + " cannot be examined: " + std::strerror(err));
    }
    way.down(std::move(next), std::move(name));
  }
  VESK_TRY(judge_current(way, roles(way.path(), true)));
  return way.path();
}

}  // namespace vesk::llm_agentic
