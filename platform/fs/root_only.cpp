#include "platform/fs/root_only.h"

#include <pwd.h>
#include <sys/stat.h>

#include "base/error/errno_text.h"
#include "platform/fs/trusted_walk.h"

namespace vesk::platform::fs {
namespace {

// Who besides root could change the entry; empty when nobody. A link's own
// mode bits mean nothing: only its owner (and its folder's) may change it.
std::string who_may_change(const struct stat& st, std::optional<uid_t> also) {
  if (st.st_uid != 0 && (!also || st.st_uid != *also)) return account_name(st.st_uid) + " (uid " + std::to_string(st.st_uid) + "), its owner";
  if (S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return "";
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return "";
  return (st.st_mode & S_IWOTH) != 0 ? "every user" : "the members of its group (gid " + std::to_string(st.st_gid) + ")";
}

std::string system_text(int err) { return "cannot be checked (" + errno_text(err) + ")"; }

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
  // Resolved as the system resolves the name, by the trusted walk's own
  // resolution: every folder entered, every link met on the way (in
  // whichever folder it points to next) and the file itself are judged, so
  // a link of root's that leads through a folder of somebody else's is seen
  // there.
  std::error_code ec;
  const std::filesystem::path name = file.is_absolute() ? file : std::filesystem::absolute(file, ec);
  if (ec) return OpenToOthers{file, system_text(ec.value())};
  std::optional<OpenToOthers> found;
  judge_way(name, [&found, also](const WayEntry& entry) {
    if (entry.error != 0) {
      found = OpenToOthers{entry.path, system_text(entry.error)};
    } else if (const std::string who = who_may_change(entry.st, also); !who.empty()) {
      found = OpenToOthers{entry.path, "may be changed by " + who};
    }
    return found.has_value();
  });
  return found;
}

}  // namespace

}  // namespace vesk::platform::fs
