#pragma once
// A program the agent starts is only as trustworthy as whoever may change
// its way: a third user who may replace the file, a folder above it or a
// link on the way (or what the kernel loads to run it: an ELF program's
// loader, a script's interpreter, the program a script's "env" looks up)
// would run their code as the agent, which then reads and rewrites the
// agent's private state. So every start takes a held program: found by one
// judge that walks to it folder by folder on O_PATH descriptors, never
// following a link it has not judged and opening nothing for reading before
// the file is judged (a device or a named pipe at a program's name is never
// opened), then opened once; what runs is what was judged.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"

namespace vesk::platform::process {

enum class TrustedProgramErrc {
  Exposed = 0,  // "<entry> may be changed by ...": a third party may change the way
  NotFound,     // "<name> not found": nothing of that name where the judge looks
};
constexpr std::string_view error_domain(TrustedProgramErrc) { return "platform::process::trusted_program"; }

class HeldProgram;
Result<HeldProgram> trusted_program(std::string_view program, std::optional<std::string_view> search, uid_t self);
Result<HeldProgram> hold_opened(const std::filesystem::path& path, int file, uid_t self);
Result<void> describe_held(HeldProgram& out, uid_t self);

// A program judged and opened for its start (SpawnOptions::program); copies
// share the one descriptor.
class HeldProgram {
 public:
  // The name it was found by, absolute: the child's argv[0], a script's
  // own name ($0) and the name in messages.
  const std::filesystem::path& path() const { return path_; }
  // Open for reading, close-on-exec: a regular file.
  int fd() const { return file_->get(); }
  // Begins with "#!": started by its name (once the name is seen to lead to
  // the held file), so its interpreter reads it by that name and no
  // descriptor of it is left open in the child.
  bool script() const { return script_; }
  // The bare name a script's "#!/usr/bin/env NAME" line has looked up on
  // the child's PATH; empty for any other program. The start judges it on
  // the PATH the child gets.
  const std::string& looked_up() const { return looked_up_; }

 private:
  friend Result<HeldProgram> trusted_program(std::string_view, std::optional<std::string_view>, uid_t);
  friend Result<HeldProgram> hold_opened(const std::filesystem::path&, int, uid_t);
  friend Result<void> describe_held(HeldProgram& out, uid_t self);
  HeldProgram() = default;

  std::filesystem::path path_;
  std::shared_ptr<const fd::UniqueFd> file_;
  bool script_ = false;
  std::string looked_up_;
};

// The held program `program` names: a name with "/" (made absolute against
// the working folder) as it is, a bare name looked up on `search` (PATH's
// value; absent: PATH unset, "/bin:/usr/bin") as execvp looks it up, in the
// folders judged_search() keeps. Every folder and link on the way, the
// file, and what loads it must be root's or the user `self`'s and open to
// no one else's writes. Refused: TrustedProgramErrc::NotFound ("<name> not
// found", its cause the system's text) when there is no such file;
// TrustedProgramErrc::Exposed ("<entry> <why>") when anyone but root and
// `self` may change any of it; ProcessErrc::Spawn when it is no regular
// file ("not a regular file"), is not executable, or its interpreter
// cannot be judged.
Result<HeldProgram> trusted_program(std::string_view program, std::optional<std::string_view> search, uid_t self);

// The same on the agent's own PATH, for the agent's own user.
Result<HeldProgram> trusted_program(std::string_view program);

// A program its caller opened and checked by what it holds (a signed
// module's digest, a download the agent itself wrote): `file` (borrowed,
// duplicated here) must be a regular file that `path` still leads to; what
// loads it is judged as trusted_program() judges it.
Result<HeldProgram> hold_opened(const std::filesystem::path& path, int file, uid_t self);

// Whether the name `path` leads (following links) to the very file open
// at `file`: the check before a program held is started, or handed over,
// by its name.
bool leads_to_held(const std::filesystem::path& path, int file);

// The folders of the PATH value `search` that the judge looks in: the
// absolute ones whose whole way only root and `self` may change, in their
// order; empty when none is.
std::string judged_search(std::string_view search, uid_t self);

// The PATH a child gets for `search`: judged_search(), and where that
// leaves none, the standard "/usr/bin:/bin" as judged (an empty PATH would
// have programs looked up in the working folder).
std::string child_search(std::string_view search, uid_t self);

}  // namespace vesk::platform::process
