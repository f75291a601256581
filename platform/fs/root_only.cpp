#include "platform/fs/root_only.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vesk::platform::fs {
namespace {

// As many links as the system follows on one name before it gives up.
constexpr int kMostLinks = 40;

// Who besides root could change the entry; empty when nobody. A link's own
// mode bits mean nothing: only its owner (and its folder's) may change it.
std::string who_may_change(const struct stat& st, std::optional<uid_t> also) {
  if (st.st_uid != 0 && (!also || st.st_uid != *also)) return account_name(st.st_uid) + " (uid " + std::to_string(st.st_uid) + "), its owner";
  if (S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return "";
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return "";
  return (st.st_mode & S_IWOTH) != 0 ? "every user" : "the members of its group (gid " + std::to_string(st.st_gid) + ")";
}

// The components of `path` onto `pending`, the first one last (taken first).
void push_components(const std::filesystem::path& path, std::vector<std::string>& pending) {
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : path.relative_path()) parts.push_back(part.native());
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

std::string system_text(int err) { return "cannot be checked (" + std::string(std::strerror(err)) + ")"; }

// open_to_others, the entries of `also` (when set) counting as root's.
std::optional<OpenToOthers> open_to_others_but(const std::filesystem::path& file, std::optional<uid_t> also);

}  // namespace

std::string account_name(uid_t uid) {
  passwd entry {};
  passwd* found = nullptr;
  std::string buf(4096, '\0');
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::optional<OpenToOthers> open_to_others(const std::filesystem::path& file) {
  return open_to_others_but(file, std::nullopt);
}

std::optional<OpenToOthers> open_to_others(const std::filesystem::path& file, uid_t also) {
  return open_to_others_but(file, also);
}

namespace {

std::optional<OpenToOthers> open_to_others_but(const std::filesystem::path& file, std::optional<uid_t> also) {
  // Resolved as the system resolves the name, one component at a time: every
  // folder entered, every link met on the way (in whichever folder it
  // points to next) and the file itself are checked, so a link of root's
  // that leads through a folder of somebody else's is seen there.
  std::error_code ec;
  const std::filesystem::path name = file.is_absolute() ? file : std::filesystem::absolute(file, ec);
  if (ec) return OpenToOthers{file, system_text(ec.value())};
  std::vector<std::string> pending;
  push_components(name, pending);
  std::filesystem::path at = "/";
  struct stat st {};
  if (::lstat(at.c_str(), &st) != 0) return OpenToOthers{at, system_text(errno)};
  if (const std::string who = who_may_change(st, also); !who.empty()) {
    return OpenToOthers{at, "may be changed by " + who};
  }
  int links = 0;
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part.empty() || part == ".") continue;
    // `at` holds no link, so its parent is the folder the system goes up to.
    if (part == "..") {
      at = at.parent_path();
      continue;
    }
    const std::filesystem::path next = at / part;
    if (::lstat(next.c_str(), &st) != 0) return OpenToOthers{next, system_text(errno)};
    if (const std::string who = who_may_change(st, also); !who.empty()) {
      return OpenToOthers{next, "may be changed by " + who};
    }
    if (!S_ISLNK(st.st_mode)) {
      at = next;
      continue;
    }
    if (++links > kMostLinks) return OpenToOthers{next, system_text(ELOOP)};
    std::filesystem::path target = std::filesystem::read_symlink(next, ec);
    if (ec) return OpenToOthers{next, system_text(ec.value())};
    if (target.is_absolute()) at = "/";
    push_components(target, pending);
  }
  return std::nullopt;
}

}  // namespace

}  // namespace vesk::platform::fs
