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
#include <vector>

#include "base/error/result.h"
#include "platform/fd/unique_fd.h"
#include "platform/process/run_as.h"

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
  // The bare name a script's "#!/usr/bin/env ..." line has env look up,
  // read as env reads the line (its options and their values, "-S" words,
  // assignments); empty for any other program. judge_start() judges it.
  const std::string& looked_up() const { return looked_up_; }
  // The PATH env looks it up on where the line sets one (an assignment) or
  // takes it away ("-i", "-u PATH": the C library's own "/bin:/usr/bin");
  // absent where the child's PATH stays as it is.
  const std::optional<std::string>& looked_up_search() const { return looked_up_search_; }
  // What the kernel loads to run it (a script's interpreter, an ELF
  // program's loader, and theirs), each judged and held as the program is,
  // in that order.
  struct Loader {
    std::filesystem::path path;
    fd::UniqueFd file;
  };
  const std::vector<Loader>& loaders() const { return *loaders_; }

 private:
  friend Result<HeldProgram> trusted_program(std::string_view, std::optional<std::string_view>, uid_t);
  friend Result<HeldProgram> hold_opened(const std::filesystem::path&, int, uid_t);
  friend Result<void> describe_held(HeldProgram& out, uid_t self);
  HeldProgram() = default;

  std::filesystem::path path_;
  std::shared_ptr<const fd::UniqueFd> file_;
  std::shared_ptr<const std::vector<Loader>> loaders_ = std::make_shared<const std::vector<Loader>>();
  bool script_ = false;
  std::string looked_up_;
  std::optional<std::string> looked_up_search_;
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

// The owner besides root whose changes the judge accepts in what a start
// running as `run_user` runs (absent: as the agent's own user): the
// agent's own user where the start runs as that user; root alone where it
// runs as anyone else, whom a file of the agent's user would otherwise let
// that user act as.
uid_t judge_rule(std::optional<uid_t> run_user);

// What the start of `held` as `run_as` (null: as the agent's own user)
// still needs judged, by the start's own rule (judge_rule()): the program
// its "#!/usr/bin/env" line has env run, looked up on `search` (the PATH
// the child gets; absent: it gets none, and env looks in the C library's
// own "/bin:/usr/bin") or on the one the line gives env; and, for
// a script started as another user, who reads it by its name, the way to
// it: every folder on it entered and the file read and run as that user.
// The reason alone on refusal (ProcessErrc::Exposed for the program env
// runs, ProcessErrc::Spawn for a way the user cannot take).
Result<void> judge_start(const HeldProgram& held, std::optional<std::string_view> search, const RunAs* run_as);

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
