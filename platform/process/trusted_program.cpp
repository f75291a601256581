#include "platform/process/trusted_program.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/fs/root_only.h"
#include "platform/process/confine.h"
#include "platform/process/process.h"

namespace vesk::platform::process {

Result<fd::UniqueFd> open_program(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a named pipe for reading otherwise waits for a
  // writer, for ever. A regular file ignores it.
  fd::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) {
    const int err = errno;
    return Error(ProcessErrc::Spawn, std::strerror(err))
        .caused(ProcessErrc::Spawn, "cannot start " + path.string() + ": " + std::strerror(err));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return Error(ProcessErrc::Spawn, "not a regular file")
        .caused(ProcessErrc::Spawn, "cannot start " + path.string() + ": not a regular file");
  }
  return file;
}

Result<std::optional<HeldProgram>> trusted_program(std::string_view program, std::optional<std::string_view> search,
                                                   uid_t self) {
  std::optional<std::filesystem::path> file;
  if (program.find('/') != std::string_view::npos) {
    // A program that is not there starts nothing: its start fails as it
    // always did, with the system's word for it.
    struct stat st {};
    if (::lstat(std::string(program).c_str(), &st) != 0 && errno == ENOENT) return std::optional<HeldProgram>();
    file = std::filesystem::path(program);
  } else {
    file = find_program(program, search);
  }
  if (!file) return std::optional<HeldProgram>();
  // Opened first, judged after, then the name must still lead to what is
  // held: a file swapped in between is neither judged nor run.
  VESK_ASSIGN_OR_RETURN(fd::UniqueFd held, open_program(*file));
  for (const std::filesystem::path& entry : detail::with_loaders({*file})) {
    if (std::optional<fs::OpenToOthers> open = fs::open_to_others(entry, self)) {
      return Error(TrustedProgramErrc::Exposed, open->entry.string() + " " + open->why);
    }
  }
  struct stat named {};
  struct stat opened {};
  if (::stat(file->c_str(), &named) != 0 || ::fstat(held.get(), &opened) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino) {
    return Error(ProcessErrc::Spawn, "replaced while it was judged")
        .caused(ProcessErrc::Spawn, "cannot start " + file->string() + ": replaced while it was judged");
  }
  return std::optional<HeldProgram>(HeldProgram{std::move(*file), std::move(held)});
}

}  // namespace vesk::platform::process
