#pragma once
// A project folder its developer re-pointed: in the resolved folder `base`,
// "dev" is the developer's own folder and "dev/p1" a link the developer owns
// to root's empty folder "system". Whatever is written for "dev/p1" must
// not land in "system". Only root can give the folder and link away.

#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace vesk::dev_light::sandbox {

inline constexpr uid_t kDeveloper = 65534;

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

}  // namespace vesk::dev_light::sandbox
