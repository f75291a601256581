#include "platform/fs/root_only.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace vesk::platform::fs {
namespace {

// A user's name, else the number.
std::string account(uid_t uid) {
  passwd entry {};
  passwd* found = nullptr;
  std::string buf(4096, '\0');
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

// Who besides root could change the entry; empty when nobody. A link's own
// mode bits mean nothing: only its owner (and its folder's) may change it.
std::string who_may_change(const struct stat& st) {
  if (st.st_uid != 0) return account(st.st_uid) + " (uid " + std::to_string(st.st_uid) + "), its owner";
  if (S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return "";
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return "";
  return (st.st_mode & S_IWOTH) != 0 ? "every user" : "the members of its group (gid " + std::to_string(st.st_gid) + ")";
}

std::optional<std::filesystem::path> real_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::filesystem::path(resolved.get());
}

}  // namespace

std::optional<OpenToOthers> open_to_others(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> names = {file.lexically_normal()};
  if (std::optional<std::filesystem::path> real = real_path(file); real && *real != names.front()) names.push_back(*real);
  for (const std::filesystem::path& name : names) {
    for (std::filesystem::path at = name;; at = at.parent_path()) {
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0) return OpenToOthers{at, "cannot be checked (" + std::string(std::strerror(errno)) + ")"};
      if (const std::string who = who_may_change(st); !who.empty()) return OpenToOthers{at, "may be changed by " + who};
      if (at.empty() || at == at.parent_path()) break;
    }
  }
  return std::nullopt;
}

}  // namespace vesk::platform::fs
