#include "platform/process/trusted_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <utility>
#include <vector>

#include "base/error/errno_text.h"
#include "platform/fs/root_only.h"
#include "platform/fs/trusted_walk.h"
#include "platform/identity/identity.h"
#include "platform/process/errors.h"
#include "platform/process/program_format.h"
#include "platform/process/run_as.h"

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
// each judged as the program is and held, in the order the kernel loads
// them.
Result<std::vector<HeldProgram::Loader>> judge_loaders(const std::string& shown, int file, uid_t self) {
  std::vector<HeldProgram::Loader> held;
  int next = file;
  for (int depth = 0; depth < kMaxLoaderDepth; ++depth) {
    const std::optional<std::string> loader = detail::loader_in(next);
    if (!loader || loader->empty()) break;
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
    held.push_back(HeldProgram::Loader{std::move(judged->resolved), std::move(judged->file)});
    next = held.back().file.get();
  }
  return held;
}

// What a "#!<folder>/env <argument>" line has env run, read as env reads
// it: the kernel hands env the argument as one word, then the script's
// name, then the start's own arguments.
struct EnvRun {
  // The program's name: bare (looked up on PATH) or absolute.
  std::string program;
  // See HeldProgram::looked_up_search().
  std::optional<std::string> search;
};

// env's blanks, which end a word of "-S" and may not stand in an option.
bool env_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The words "-S" makes of `text`, as env splits them (quotes, the escapes
// it knows, "#" starting a comment, "\c" ending the text); a text that
// names a variable ("${NAME}"), which env fills in from its environment,
// cannot be judged. The refusal's reason otherwise.
Result<std::vector<std::string>> env_split(std::string_view text, const std::string& shown) {
  const auto refused = [&](const std::string& why) {
    return spawn_error(shown, "env cannot split the \"-S\" text of its \"#!\" line: " + why);
  };
  std::vector<std::string> words;
  std::string word;
  bool started = false;
  bool single = false;
  bool dual = false;
  const auto end_word = [&] {
    if (started) words.push_back(std::move(word));
    word.clear();
    started = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (single) {
      if (c == '\'') {
        single = false;
      } else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '\'')) {
        word += text[++i];
      } else {
        word += c;
      }
      continue;
    }
    if (c == '\'' && !dual) {
      single = true;
      started = true;
      continue;
    }
    if (c == '"') {
      dual = !dual;
      started = true;
      continue;
    }
    if (c == '\\') {
      if (i + 1 == text.size()) return refused("a backslash at its end");
      const char next = text[++i];
      switch (next) {
        case '"': case '#': case '$': case '\'': case '\\': word += next; break;
        case 'f': word += '\f'; break;
        case 'n': word += '\n'; break;
        case 'r': word += '\r'; break;
        case 't': word += '\t'; break;
        case 'v': word += '\v'; break;
        case '_':
          if (!dual) {
            end_word();
            continue;
          }
          word += ' ';
          break;
        case 'c':
          if (dual) return refused("\"\\c\" between double quotes");
          if (started) words.push_back(std::move(word));
          return words;
        default:
          return refused(std::string("the unknown escape \"\\") + next + "\"");
      }
      started = true;
      continue;
    }
    if (c == '$') {
      if (i + 1 < text.size() && text[i + 1] == '{') return refused("it names a variable, which env fills in itself");
      return refused("a \"$\" that names no variable");
    }
    if (!dual && env_blank(c)) {
      end_word();
      continue;
    }
    if (!dual && c == '#' && !started) break;
    word += c;
    started = true;
  }
  if (single || dual) return refused("a quote that is never closed");
  end_word();
  return words;
}

// env's long options: how each takes a value.
enum class EnvValue { None, Required, Optional, Exits };
struct EnvLong {
  std::string_view name;
  EnvValue value;
  char short_name;  // the short option it stands for; 0: none
};
constexpr EnvLong kEnvLongs[] = {
    {"ignore-environment", EnvValue::None, 'i'}, {"null", EnvValue::None, '0'},
    {"unset", EnvValue::Required, 'u'},          {"chdir", EnvValue::Required, 'C'},
    {"split-string", EnvValue::Required, 'S'},   {"block-signal", EnvValue::Optional, 0},
    {"default-signal", EnvValue::Optional, 0},   {"ignore-signal", EnvValue::Optional, 0},
    {"list-signal-handling", EnvValue::None, 0}, {"debug", EnvValue::None, 'v'},
    {"help", EnvValue::Exits, 0},                {"version", EnvValue::Exits, 0},
};

// The long option `name` stands for, as getopt finds it: its whole name, or
// the beginning of one option's name alone.
const EnvLong* env_long(std::string_view name) {
  const EnvLong* found = nullptr;
  for (const EnvLong& option : kEnvLongs) {
    if (option.name == name) return &option;
    if (option.name.substr(0, name.size()) != name) continue;
    if (found != nullptr) return nullptr;
    found = &option;
  }
  return found;
}

// env as it reads its words: options first (each that takes a value
// consumes it, "-S" puts the words of its text in its place, "--" ends
// them), then "-" (as "-i"), then NAME=VALUE assignments, then the
// program. The script's own name never stands as any of these: env would
// take what follows it, which is the start's, not the line's.
Result<EnvRun> read_env_line(std::string_view argument, const std::string& shown) {
  const auto refused = [&](const std::string& why) {
    return spawn_error(shown, "env, as its \"#!\" line has it run, " + why);
  };
  struct Word {
    std::string text;
    bool script = false;
  };
  std::deque<Word> words;
  if (!argument.empty()) words.push_back(Word{std::string(argument)});
  words.push_back(Word{"", true});
  const auto next_word = [&](std::string& into) {
    if (words.empty() || words.front().script) return false;
    into = std::move(words.front().text);
    words.pop_front();
    return true;
  };
  bool cleared = false;
  bool path_unset = false;
  std::optional<std::string> path_set;
  // Acts on one option with its value (`value` given where it takes one).
  const auto act = [&](char option, const std::string& value) -> Result<void> {
    if (option == 'i') cleared = true;
    if (option == 'u' && value == "PATH") path_unset = true;
    if (option == 'S') {
      VESK_ASSIGN_OR_RETURN(std::vector<std::string> split, env_split(value, shown));
      for (auto it = split.rbegin(); it != split.rend(); ++it) words.push_front(Word{std::move(*it)});
    }
    return ok();
  };
  const auto takes_value = [](char option) { return option == 'u' || option == 'C' || option == 'S'; };
  bool options = true;
  bool first_operand = true;
  while (!words.empty()) {
    if (words.front().script) return refused("runs no program its line names");
    std::string word = std::move(words.front().text);
    words.pop_front();
    if (options && word == "--") {
      options = false;
      continue;
    }
    if (options && word.size() > 2 && word.compare(0, 2, "--") == 0) {
      const std::size_t equals = word.find('=');
      const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      const EnvLong* option = env_long(name);
      if (option == nullptr) return refused("refuses its option --" + name);
      if (option->value == EnvValue::Exits) return refused("prints its --" + std::string(option->name) + " and runs nothing");
      std::string value;
      if (equals != std::string::npos) {
        if (option->value == EnvValue::None) return refused("refuses a value for --" + std::string(option->name));
        value = word.substr(equals + 1);
      } else if (option->value == EnvValue::Required && !next_word(value)) {
        return refused("takes the script's name as the value of --" + std::string(option->name));
      }
      if (option->short_name != 0) VESK_TRY(act(option->short_name, value));
      continue;
    }
    if (options && word.size() > 1 && word[0] == '-') {
      for (std::size_t i = 1; i < word.size(); ++i) {
        const char option = word[i];
        if (option != 'i' && option != '0' && option != 'v' && !takes_value(option)) {
          return refused(std::string("refuses its option -") + (env_blank(option) ? "(a blank)" : std::string(1, option)));
        }
        if (!takes_value(option)) {
          VESK_TRY(act(option, ""));
          continue;
        }
        std::string value = word.substr(i + 1);
        if (value.empty() && !next_word(value)) {
          return refused(std::string("takes the script's name as the value of -") + option);
        }
        VESK_TRY(act(option, value));
        break;
      }
      continue;
    }
    options = false;
    if (std::exchange(first_operand, false) && word == "-") {
      cleared = true;
      continue;
    }
    if (word.find('=') != std::string::npos) {
      if (word.compare(0, 5, "PATH=") == 0) path_set = word.substr(5);
      continue;
    }
    EnvRun run;
    run.program = std::move(word);
    if (path_set) {
      run.search = std::move(path_set);
    } else if (cleared || path_unset) {
      run.search = std::string(kUnsetSearch);
    }
    return run;
  }
  return refused("runs no program its line names");
}

}  // namespace

// What the held file is: a script is started by its name, and the program
// its "env" runs by a name with "/" is judged here.
Result<void> describe_held(HeldProgram& out, uid_t self) {
  std::optional<detail::ScriptLine> line = detail::script_line(out.file_->get());
  if (!line) return ok();
  out.script_ = true;
  if (stdfs::path(line->interpreter).filename() != "env") return ok();
  VESK_ASSIGN_OR_RETURN(EnvRun run, read_env_line(line->argument, out.path_.string()));
  if (run.program.find('/') == std::string::npos) {
    if (run.program.empty()) return spawn_error(out.path_.string(), "its \"#!\" line has env run the program \"\"");
    out.looked_up_ = std::move(run.program);
    out.looked_up_search_ = std::move(run.search);
    return ok();
  }
  // env takes a name without "/" at its start from the working folder
  // (or the one its "-C" names), which the judge does not know.
  if (run.program[0] != '/') {
    return spawn_error(out.path_.string(), "the program its \"#!\" line has env run, " + run.program +
                                               ", is no absolute name");
  }
  VESK_TRY(trusted_program(run.program, std::nullopt, self));
  return ok();
}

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
  VESK_ASSIGN_OR_RETURN(std::vector<HeldProgram::Loader> loaders, judge_loaders(shown, judged->file.get(), self));
  HeldProgram out;
  out.path_ = std::move(named);
  out.file_ = std::make_shared<const fd::UniqueFd>(std::move(judged->file));
  out.loaders_ = std::make_shared<const std::vector<HeldProgram::Loader>>(std::move(loaders));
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
  VESK_ASSIGN_OR_RETURN(std::vector<HeldProgram::Loader> loaders, judge_loaders(shown, own.get(), self));
  HeldProgram out;
  std::error_code ec;
  out.path_ = stdfs::absolute(path, ec);
  if (ec) out.path_ = path;
  out.file_ = std::make_shared<const fd::UniqueFd>(std::move(own));
  out.loaders_ = std::make_shared<const std::vector<HeldProgram::Loader>>(std::move(loaders));
  VESK_TRY(describe_held(out, self));
  return out;
}

uid_t judge_rule(std::optional<uid_t> run_user) {
  const uid_t self = ::geteuid();
  return !run_user || *run_user == self ? self : 0;
}

namespace {

// A script started as another user is read by that user through its
// name: every folder on the way entered and the file read and run with
// that user's rights alone (the thread's file-system identity), the
// first folder that user may not enter named.
Result<void> judge_way_for(const HeldProgram& held, const RunAs& run_as) {
  const std::string user = "the run's user (uid " + std::to_string(run_as.uid) + ")";
  std::string refusal;
  Result<void> looked = identity::run_as(identity::FileIdentity{run_as.uid, run_as.gid, run_as.groups}, [&] {
    if (::faccessat(AT_FDCWD, held.path().c_str(), R_OK | X_OK, AT_EACCESS) == 0) return;
    const int whole = errno;
    stdfs::path at = held.path().root_path();
    for (const stdfs::path& step : held.path().relative_path().parent_path()) {
      at /= step;
      if (::faccessat(AT_FDCWD, at.c_str(), X_OK, AT_EACCESS) != 0) {
        refusal = user + " may not enter " + at.string() + " (" + errno_text(errno) + "), and a script is read by its name";
        return;
      }
    }
    refusal = user + " may not read and run " + held.path().string() + ": " + errno_text(whole);
  });
  if (!looked.ok()) return Error(ProcessErrc::Spawn, "cannot look at its way as " + user + ": " + looked.error().message());
  if (!refusal.empty()) return Error(ProcessErrc::Spawn, refusal);
  return ok();
}

}  // namespace

Result<void> judge_start(const HeldProgram& held, std::optional<std::string_view> search, const RunAs* run_as) {
  const uid_t rule = judge_rule(run_as != nullptr ? std::optional<uid_t>(run_as->uid) : std::nullopt);
  // The program a script's "env" runs is the first of its name on the PATH
  // env searches: the child's, which the judge looks in as env will, or the
  // one the line gives env, which must hold judged folders alone.
  if (!held.looked_up().empty()) {
    const std::string& name = held.looked_up();
    const auto refused = [&](const std::string& why) {
      return Error(ProcessErrc::Exposed, "the program its \"#!\" line has env run, " + name + ", " + why);
    };
    std::optional<std::string_view> where = search;
    if (const std::optional<std::string>& given = held.looked_up_search()) {
      if (judged_search(*given, rule) != *given) {
        return refused("is looked up on the PATH the line gives env, " + *given +
                       ", which holds a folder that is not absolute or that " +
                       (rule == 0 ? std::string("anyone but root") : std::string("a user other than root and the agent's")) +
                       " may change");
      }
      where = *given;
    }
    Result<HeldProgram> run = trusted_program(name, where, rule);
    if (!run.ok()) {
      const Error& e = run.error();
      return refused(e.is(TrustedProgramErrc::NotFound) ? "is not found" : "cannot be run: " + e.message());
    }
  }
  if (run_as != nullptr && run_as->uid != ::geteuid() && held.script()) VESK_TRY(judge_way_for(held, *run_as));
  return ok();
}

}  // namespace vesk::platform::process
