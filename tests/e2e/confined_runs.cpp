#include "tests/e2e/confined_runs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/process/control_group.h"

namespace vesk::testing {

uid_t own_inspection_uid() { return own_test_uid(kInspectionUidSlot); }

std::string own_inspection_user() {
  return std::to_string(own_inspection_uid()) + ":" + std::to_string(own_inspection_uid());
}

namespace {

// What systemd hands a unit's user with Delegate=yes: the group's folder
// and the files through which it moves processes and hands on controllers.
constexpr const char* kDelegatedFiles[] = {"cgroup.procs", "cgroup.threads", "cgroup.subtree_control", "tasks"};

// Removes `folder` and the groups below it, deepest first (a control
// group's own files go with its folder).
void remove_groups(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) remove_groups(entry.path());
  }
  ::rmdir(folder.c_str());
}

}  // namespace

DelegatedGroup::DelegatedGroup(uid_t uid) {
  static std::atomic<unsigned> made{0};
  Result<std::vector<platform::process::GroupPlace>> places = platform::process::own_group_places("/");
  if (!places.ok()) {
    failure_ = places.error().message();
    return;
  }
  const std::string name = "vesk-test-delegated-" + std::to_string(::getpid()) + "-" + std::to_string(++made);
  for (const platform::process::GroupPlace& place : *places) {
    const std::filesystem::path folder = place.folder / name;
    if (::mkdir(folder.c_str(), 0755) != 0) {
      failure_ = "cannot make " + folder.string() + ": " + std::strerror(errno);
      return;
    }
    folders_.push_back(folder);
    if (place.unified) {
      // Only controllers the test's own group hands on reach the new one,
      // and a group holding processes (this test's) hands on none.
      std::ifstream offered(folder / "cgroup.controllers");
      std::string controllers((std::istreambuf_iterator<char>(offered)), std::istreambuf_iterator<char>());
      if (controllers.find("memory") == std::string::npos || controllers.find("pids") == std::string::npos) {
        failure_ = "the test's control group hands no memory and pids controllers to " + folder.string();
        return;
      }
    }
    if (::chown(folder.c_str(), uid, uid) != 0) {
      failure_ = "cannot hand " + folder.string() + " over: " + std::strerror(errno);
      return;
    }
    for (const char* file : kDelegatedFiles) {
      const std::filesystem::path path = folder / file;
      if (::chown(path.c_str(), uid, uid) != 0 && errno != ENOENT) {
        failure_ = "cannot hand " + path.string() + " over: " + std::strerror(errno);
        return;
      }
    }
  }
}

DelegatedGroup::~DelegatedGroup() {
  for (const std::filesystem::path& folder : folders_) remove_groups(folder);
}

std::pair<std::string, std::vector<std::string>> DelegatedGroup::entering(const std::string& program,
                                                                          std::vector<std::string> args) const {
  // The shell moves itself ("0" is the writer), then becomes the program.
  std::string script;
  for (const std::filesystem::path& folder : folders_) script += "echo 0 > '" + (folder / "cgroup.procs").string() + "' || exit 121; ";
  script += "exec \"$@\"";
  std::vector<std::string> out = {"-c", script, "sh", program};
  out.insert(out.end(), args.begin(), args.end());
  return {"/bin/sh", std::move(out)};
}

}  // namespace vesk::testing
