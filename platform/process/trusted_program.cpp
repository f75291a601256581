#include "platform/process/trusted_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/error/errno_text.h"
#include "platform/fs/root_only.h"
#include "platform/fs/trusted_walk.h"
#include "platform/process/confine.h"
#include "platform/process/process.h"

namespace vesk::platform::process {
namespace {

namespace stdfs = std::filesystem;

// As many links as the kernel follows for one name, and as many loaders
// (a script's interpreter, an ELF program's loader) as it goes through.
constexpr int kMaxLinks = 40;
constexpr int kMaxLoaderDepth = 5;

// execvp's list where PATH is unset, and the one a child gets where none of
// its PATH is judged fit.
constexpr std::string_view kUnsetSearch = "/bin:/usr/bin";
constexpr std::string_view kStandardSearch = "/usr/bin:/bin";

Error spawn_error(const std::string& name, const std::string& why) {
  return Error(ProcessErrc::Spawn, why).caused(ProcessErrc::Spawn, "cannot start " + name + ": " + why);
}

Error not_found(const std::string& name, int err) {
  return Error(TrustedProgramErrc::NotFound, errno_text(err))
      .caused(TrustedProgramErrc::NotFound, name + " not found");
}

std::string owners_text(uid_t self) { return self == 0 ? "root" : "root or the agent's user"; }

// Who besides root and `self` may change the file; empty when nobody.
std::string who_may_change(const struct stat& st, uid_t self) {
  if (st.st_uid != 0 && st.st_uid != self) {
    return fs::account_name(st.st_uid) + " (uid " + std::to_string(st.st_uid) + "), its owner";
  }
  if ((st.st_mode & S_IWOTH) != 0) return "every user";
  if ((st.st_mode & S_IWGRP) != 0) return "the members of its group (gid " + std::to_string(st.st_gid) + ")";
  return "";
}

// A refusal for a way someone else may change, in the words the agent
// has always used for it ("<entry> may be changed by <who>"): found again
// by looking only (nothing opened), else the walk's own words.
Error exposed(const stdfs::path& name, uid_t self, std::string walk_text) {
  if (std::optional<fs::OpenToOthers> open = fs::open_to_others(name, self)) {
    if (open->why.rfind("may be changed by ", 0) == 0) {
      return Error(TrustedProgramErrc::Exposed, open->entry.string() + " " + open->why);
    }
  }
  return Error(TrustedProgramErrc::Exposed, std::move(walk_text));
}

struct Judged {
  // Where the walk found it: no link, "." or ".." left in it.
  stdfs::path resolved;
  fd::UniqueFd file;
};

// The regular file `name` (absolute) leads to, judged step by step and
// opened for reading once judged. Each folder is walked to on O_PATH
// descriptors (fs::walk_trusted_folder); the last name is looked at in the
// folder held, and a link there judged and followed by the same walk.
Result<Judged> judge_file(stdfs::path name, uid_t self) {
  fs::TrustedWalkOptions walk;
  walk.user = self;
  walk.owners_text = owners_text(self);
  const std::string shown = name.string();
  for (int links = 0;; ++links) {
    if (links > kMaxLinks) return spawn_error(shown, errno_text(ELOOP));
    const std::string leaf = name.filename().native();
    if (leaf.empty() || leaf == "." || leaf == "..") return spawn_error(shown, "not a regular file");
    Result<fs::TrustedFolder> folder = fs::walk_trusted_folder(name.parent_path(), walk);
    if (!folder.ok()) {
      if (folder.error().is(fs::TrustedWalkErrc::Untrusted)) return exposed(name, self, folder.error().message());
      // Only looked at, never opened: whether anything is there at all.
      struct stat st {};
      if (::lstat(name.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        return not_found(shown, ENOENT);
      }
      return spawn_error(shown, folder.error().message());
    }
    const stdfs::path at = folder->path / leaf;
    fd::UniqueFd entry(::openat(folder->folder.get(), leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) {
      const int err = errno;
      if (err == ENOENT) return not_found(shown, err);
      return spawn_error(shown, errno_text(err));
    }
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0) return spawn_error(shown, errno_text(errno));
    if (S_ISLNK(st.st_mode)) {
      // Whoever owns a link may point it elsewhere, even in a folder of
      // root's; its folder was judged by the walk.
      if (st.st_uid != 0 && st.st_uid != self) {
        return exposed(name, self, "link " + at.string() + " is not owned by " + owners_text(self));
      }
      std::vector<char> target(PATH_MAX + 1);
      const ssize_t n = ::readlinkat(entry.get(), "", target.data(), target.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
        return spawn_error(shown, errno_text(n < 0 ? errno : ENAMETOOLONG));
      }
      const stdfs::path to(std::string(target.data(), static_cast<std::size_t>(n)));
      name = to.is_absolute() ? to : folder->path / to;
      continue;
    }
    if (!S_ISREG(st.st_mode)) return spawn_error(shown, "not a regular file");
    if (const std::string who = who_may_change(st, self); !who.empty()) {
      return exposed(name, self, at.string() + " may be changed by " + who);
    }
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return spawn_error(shown, errno_text(EACCES));
    // Judged: now opened for reading, as the very file held (the path
    // descriptor opened again, never the name).
    const std::string reopen = "/proc/self/fd/" + std::to_string(entry.get());
    fd::UniqueFd file(::open(reopen.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file) {
      // Without /proc: by its name in the folder held, which only root and
      // `self` may change, and only when it is the same file.
      file.reset(::openat(folder->folder.get(), leaf.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
      struct stat opened {};
      if (!file || ::fstat(file.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        return spawn_error(shown, "replaced while it was judged");
      }
    }
    return Judged{at, std::move(file)};
  }
}

// What loads the open file (its interpreter, its loader, and theirs),
// each judged as the program is.
Result<void> judge_loaders(const std::string& shown, int file, uid_t self) {
  fd::UniqueFd held;
  int next = file;
  for (int depth = 0; depth < kMaxLoaderDepth; ++depth) {
    const std::optional<std::string> loader = detail::loader_in(next);
    if (!loader || loader->empty()) return ok();
    // The kernel takes a name without "/" at its start from the working
    // folder, which a start does not choose for this.
    if ((*loader)[0] != '/') return spawn_error(shown, "its interpreter " + *loader + " is no absolute name");
    Result<Judged> judged = judge_file(*loader, self);
    if (!judged.ok()) {
      if (judged.error().is(TrustedProgramErrc::Exposed)) return std::move(judged).error();
      const Error& e = judged.error();
      return spawn_error(shown, "its interpreter or loader " + *loader + ": " +
                                    (e.cause() != nullptr ? e.cause()->message() : e.message()));
    }
    held = std::move(judged->file);
    next = held.get();
  }
  return ok();
}

// The name a "#!/usr/bin/env ..." line has env look up on PATH, when it is
// a bare name: the first word that is no option and no assignment ("-S"
// splits the rest into words, as env does).
std::string env_lookup(const detail::ScriptLine& line) {
  if (stdfs::path(line.interpreter).filename() != "env") return "";
  std::string_view rest = line.argument;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
    rest.remove_prefix(word.size());
    if (word.rfind("-S", 0) == 0 && word.size() > 2) word.remove_prefix(2);
    if (word.empty() || word[0] == '-' || word.find('=') != std::string_view::npos) continue;
    return std::string(word);
  }
  return "";
}

}  // namespace

// What the held file is: a script is started by its name, and the program
// its "env" looks up by a name with "/" is judged here.
Result<void> describe_held(HeldProgram& out, uid_t self) {
  std::optional<detail::ScriptLine> line = detail::script_line(out.file_->get());
  if (!line) return ok();
  out.script_ = true;
  out.looked_up_ = env_lookup(*line);
  if (out.looked_up_.find('/') != std::string::npos) {
    VESK_TRY(trusted_program(out.looked_up_, std::nullopt, self));
    out.looked_up_.clear();
  }
  return ok();
}

namespace {
}  // namespace

bool leads_to_held(const stdfs::path& path, int file) {
  struct stat named {};
  struct stat opened {};
  return ::stat(path.c_str(), &named) == 0 && ::fstat(file, &opened) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

std::string judged_search(std::string_view search, uid_t self) {
  fs::TrustedWalkOptions walk;
  walk.user = self;
  walk.owners_text = owners_text(self);
  std::string kept;
  const auto keep_from = [&](std::string_view list) {
    for (std::size_t start = 0; start <= list.size();) {
      const std::size_t end = std::min(list.find(':', start), list.size());
      const std::string folder(list.substr(start, end - start));
      start = end + 1;
      if (folder.empty() || folder[0] != '/') continue;
      if (!fs::walk_trusted_folder(folder, walk).ok()) continue;
      if (!kept.empty()) kept += ':';
      kept += folder;
    }
  };
  keep_from(search);
  return kept;
}

std::string child_search(std::string_view search, uid_t self) {
  std::string kept = judged_search(search, self);
  return kept.empty() ? judged_search(kStandardSearch, self) : kept;
}

Result<HeldProgram> trusted_program(std::string_view program, std::optional<std::string_view> search, uid_t self) {
  const std::string shown(program);
  if (program.empty()) return not_found("the program \"\"", ENOENT);
  if (program.find('\0') != std::string_view::npos) return spawn_error(shown, "its program name holds a NUL byte");
  std::optional<Judged> judged;
  stdfs::path named;
  if (program.find('/') != std::string_view::npos) {
    std::error_code ec;
    named = stdfs::absolute(stdfs::path(shown), ec);
    if (ec) return spawn_error(shown, errno_text(ec.value()));
    VESK_ASSIGN_OR_RETURN(Judged found, judge_file(named, self));
    judged.emplace(std::move(found));
  } else {
    // execvp's search, over the folders only root and `self` may change: a
    // folder of anyone else's on PATH (or the working folder an empty or
    // relative entry names) is never looked in.
    const std::string folders = judged_search(search.value_or(kUnsetSearch), self);
    for (std::size_t start = 0; start <= folders.size() && !judged;) {
      const std::size_t end = std::min(folders.find(':', start), folders.size());
      const stdfs::path candidate = stdfs::path(folders.substr(start, end - start)) / shown;
      start = end + 1;
      Result<Judged> found = judge_file(candidate, self);
      if (found.ok()) {
        named = candidate;
        judged.emplace(std::move(found).value());
        continue;
      }
      // As execvp: a name that is missing, no file or not executable there
      // is looked for further on; one a third user may change is refused.
      if (found.error().is(TrustedProgramErrc::Exposed)) return std::move(found).error();
    }
    if (!judged) return not_found(shown, ENOENT);
  }
  VESK_TRY(judge_loaders(shown, judged->file.get(), self));
  HeldProgram out;
  out.path_ = std::move(named);
  out.file_ = std::make_shared<const fd::UniqueFd>(std::move(judged->file));
  VESK_TRY(describe_held(out, self));
  return out;
}

Result<HeldProgram> trusted_program(std::string_view program) {
  const char* search = ::getenv("PATH");
  return trusted_program(program, search != nullptr ? std::optional<std::string_view>(search) : std::nullopt,
                         ::geteuid());
}

Result<HeldProgram> hold_opened(const stdfs::path& path, int file, uid_t self) {
  const std::string shown = path.string();
  struct stat opened {};
  if (::fstat(file, &opened) != 0) return spawn_error(shown, errno_text(errno));
  if (!S_ISREG(opened.st_mode)) return spawn_error(shown, "not a regular file");
  if (!leads_to_held(path, file)) return spawn_error(shown, "replaced while it was judged");
  fd::UniqueFd own(::fcntl(file, F_DUPFD_CLOEXEC, 3));
  if (!own) return spawn_error(shown, errno_text(errno));
  VESK_TRY(judge_loaders(shown, own.get(), self));
  HeldProgram out;
  std::error_code ec;
  out.path_ = stdfs::absolute(path, ec);
  if (ec) out.path_ = path;
  out.file_ = std::make_shared<const fd::UniqueFd>(std::move(own));
  VESK_TRY(describe_held(out, self));
  return out;
}

}  // namespace vesk::platform::process
