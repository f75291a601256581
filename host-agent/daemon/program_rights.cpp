#include "host-agent/daemon/program_rights.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host-agent/daemon/kinds.h"
#include "platform/identity/rights.h"
#include "platform/process/confine.h"

namespace vesk::daemon {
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

// Who besides root could change the entry: its owner when not root, or its
// group and others when they may write (a sticky folder of root's only
// lets each user change their own entries). Empty when only root can.
std::string who_may_change(const struct stat& st) {
  if (st.st_uid != 0) return account(st.st_uid) + " (uid " + std::to_string(st.st_uid) + "), its owner";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return "";
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return "";
  return (st.st_mode & S_IWOTH) != 0 ? "every user" : "the members of its group (gid " + std::to_string(st.st_gid) + ")";
}

std::optional<std::filesystem::path> real_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::filesystem::path(resolved.get());
}

// `why` completes "<entry> ...": who may change it, or why that cannot be
// told.
Error exposed(const std::filesystem::path& program, const std::filesystem::path& entry, const std::string& why) {
  const std::string where = entry == program ? program.string() : entry.string() + ", on the way to " + program.string() + ",";
  return Error(DaemonErrc::ProgramExposed,
               "refusing to start with the rights a drop-in grants: " + where + " " + why +
                   ", so a program the agent starts could put another file in the agent's place, and the service "
                   "host would start that file with these rights. Either install the program in a folder only "
                   "root may change (owned by root, not writable by group or others, up to /) and point ExecStart= "
                   "there, or remove the drop-in that grants the rights (the agent then updates itself without "
                   "them); then start the agent again");
}

// The entry itself and every folder above it, as named (links on the way
// are entries too) and as resolved.
Result<void> check_chain(const std::filesystem::path& program, const std::filesystem::path& file) {
  std::vector<std::filesystem::path> names = {file.lexically_normal()};
  if (std::optional<std::filesystem::path> real = real_path(file); real && *real != names.front()) names.push_back(*real);
  for (const std::filesystem::path& name : names) {
    for (std::filesystem::path at = name;; at = at.parent_path()) {
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0) {
        // What cannot be looked at cannot be vouched for.
        return exposed(program, at, "cannot be checked (" + std::string(std::strerror(errno)) + ")");
      }
      if (const std::string who = who_may_change(st); !who.empty()) return exposed(program, at, "may be changed by " + who);
      if (at == at.parent_path() || at.empty()) break;
    }
  }
  return ok();
}

}  // namespace

std::uint64_t rights_granted() {
  std::uint64_t granted = 0;
  for (int capability = 0; capability < 64; ++capability) {
    if (platform::identity::may_raise(platform::identity::right(capability))) granted |= platform::identity::right(capability);
  }
  return granted;
}

Result<void> check_program_owner(const std::filesystem::path& program, uid_t self, std::uint64_t granted) {
  if (self == 0 || granted == 0) return ok();
  for (const std::filesystem::path& file : platform::process::detail::with_loaders({program})) {
    VESK_TRY(check_chain(program, file));
  }
  return ok();
}

}  // namespace vesk::daemon
