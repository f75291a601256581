#include "host-agent/daemon/program_rights.h"

#include <optional>
#include <string>

#include "base/error/refused_setting.h"
#include "host-agent/daemon/kinds.h"
#include "platform/fs/root_only.h"
#include "platform/identity/rights.h"
#include "platform/process/confine.h"
#include "platform/process/process.h"

namespace vesk::daemon {
namespace {

// `why` completes "<entry> ...": who may change it, or why that cannot be
// told.
Error exposed(const std::filesystem::path& program, const std::filesystem::path& entry, const std::string& why) {
  const std::string where = entry == program ? program.string() : entry.string() + ", on the way to " + program.string() + ",";
  return refused_setting(Error(DaemonErrc::ProgramExposed,
               "refusing to start with the rights a drop-in grants: " + where + " " + why +
                   ", so a program the agent starts could put another file in the agent's place, and the service "
                   "host would start that file with these rights. Either install the program in a folder only "
                   "root may change (owned by root, not writable by group or others, up to /) and point ExecStart= "
                   "there, or remove the drop-in that grants the rights (the agent then updates itself without "
                   "them); then start the agent again"));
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
    if (std::optional<platform::fs::OpenToOthers> open = platform::fs::open_to_others(file)) {
      return exposed(program, open->entry, open->why);
    }
  }
  return ok();
}

// The program as the kernel started it, looked up once at start (an update
// renames it later), and the name the service host started it by: a link
// on that name's way (ExecStart= naming a link in a folder the agent's user
// owns) would let the next start run another file as well.
Result<void> check_started_program(std::uint64_t rights_granted) {
  if (rights_granted == 0) return ok();
  auto program = platform::process::current_executable();
  if (!program.ok()) {
    return refused_setting(Error(DaemonErrc::ProgramExposed,
                                 "refusing to start with the rights a drop-in grants: " + program.error().message()));
  }
  if (std::optional<std::filesystem::path> name = platform::process::started_name(); name && *name != *program) {
    VESK_TRY(check_program_owner(*name, ::geteuid(), rights_granted));
  }
  return check_program_owner(*program, ::geteuid(), rights_granted);
}

}  // namespace vesk::daemon
