#pragma once
// A project folder its developer re-pointed: in the resolved folder `base`,
// "dev" is the developer's own folder and "dev/p1" a link the developer owns
// to root's empty folder "system". Whatever is written for "dev/p1" must
// not land in "system". Only root can give the folder and link away.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "tests/support/own_uid.h"

namespace vesk::dev_light::sandbox {

// Users of this test program's own, never a shared account: processes run
// as them, and another program ending that account's processes (or this
// test ending theirs) must reach nothing else.
inline const uid_t kDeveloper = testing::own_test_uid(0);
inline const uid_t kOtherUser = testing::own_test_uid(1);

// True when every step succeeded.
inline bool repoint_project_folder(const std::filesystem::path& base) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(base / "dev", ec);
  if (ec) return false;
  fs::create_directories(base / "system", ec);
  if (ec) return false;
  if (::chown((base / "dev").c_str(), kDeveloper, kDeveloper) != 0) return false;
  fs::create_directory_symlink(base / "system", base / "dev/p1", ec);
  if (ec) return false;
  return ::lchown((base / "dev/p1").c_str(), kDeveloper, kDeveloper) == 0;
}

// Two users' project folders in the resolved folder `base` (root's, 0755):
// the developer's "dev/.vesk/dev-light/proj-a" (everything from "dev" down
// theirs) holding their workspace, and another user's
// "other/.vesk/dev-light/proj-a" in a home only they may enter, holding
// their own attach.json (0600). True when every step succeeded.
struct TwoHomes {
  std::filesystem::path mine;    // the developer's project folder
  std::filesystem::path theirs;  // the other user's
};
inline bool two_homes(const std::filesystem::path& base, TwoHomes& out) {
  namespace fs = std::filesystem;
  std::error_code ec;
  out.mine = base / "dev/.vesk/dev-light/proj-a";
  out.theirs = base / "other/.vesk/dev-light/proj-a";
  fs::create_directories(out.mine / "workspace", ec);
  if (ec) return false;
  fs::create_directories(out.theirs, ec);
  if (ec) return false;
  const auto give = [](const fs::path& p, uid_t uid, mode_t mode) {
    return ::chown(p.c_str(), uid, uid) == 0 && ::chmod(p.c_str(), mode) == 0;
  };
  if (::chmod(base.c_str(), 0755) != 0) return false;
  for (const fs::path& p : {base / "dev", base / "dev/.vesk", base / "dev/.vesk/dev-light", out.mine,
                            out.mine / "workspace"}) {
    if (!give(p, kDeveloper, 0755)) return false;
  }
  if (!give(base / "other", kOtherUser, 0700)) return false;
  for (const fs::path& p : {base / "other/.vesk", base / "other/.vesk/dev-light", out.theirs}) {
    if (!give(p, kOtherUser, 0755)) return false;
  }
  const int fd = ::open((out.theirs / "attach.json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, "theirs", 6) == 6;
  ::close(fd);
  return written && give(out.theirs / "attach.json", kOtherUser, 0600);
}

}  // namespace vesk::dev_light::sandbox
