#include "platform/process/trusted_program.h"

#include <system_error>
#include <vector>

#include "platform/fs/root_only.h"
#include "platform/process/confine.h"
#include "platform/process/process.h"

namespace vesk::platform::process {

Result<std::optional<std::filesystem::path>> trusted_program(std::string_view program,
                                                             std::optional<std::string_view> search, uid_t self) {
  std::optional<std::filesystem::path> file;
  if (program.find('/') != std::string_view::npos) {
    // A program that is not there starts nothing: its start fails as it
    // always did, with the system's word for it.
    std::error_code ec;
    if (!std::filesystem::exists(program, ec) && !ec) return file;
    file = std::filesystem::path(program);
  } else {
    file = find_program(program, search);
  }
  if (!file) return file;
  for (const std::filesystem::path& entry : detail::with_loaders({*file})) {
    if (std::optional<fs::OpenToOthers> open = fs::open_to_others(entry, self)) {
      return Error(TrustedProgramErrc::Exposed, open->entry.string() + " " + open->why);
    }
  }
  return file;
}

}  // namespace vesk::platform::process
