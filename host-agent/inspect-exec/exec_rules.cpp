#include "host-agent/inspect-exec/exec_rules.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "base/text/ascii.h"
#include "base/text/decimal.h"
#include "base/text/path_names.h"
#include "base/text/white_space.h"
#include "client-core/secure-fs/secure_fs.h"
#include "platform/fd/unique_fd.h"
#include "host-agent/inspect/path_rules.h"

namespace vesk::inspect_exec {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool has_separator(std::string_view text) { return text.find_first_of("/\\") != std::string_view::npos; }

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string_view last_component(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// The entry's first word and the further words between runs of white space.
struct Words {
  std::string_view first;
  std::vector<std::string_view> further;
};
Words words_of(std::string_view entry) {
  Words w;
  std::size_t i = 0;
  while (i < entry.size() && !text::is_ascii_space(entry[i])) ++i;
  w.first = entry.substr(0, i);
  while (i < entry.size()) {
    while (i < entry.size() && text::is_ascii_space(entry[i])) ++i;
    const std::size_t start = i;
    while (i < entry.size() && !text::is_ascii_space(entry[i])) ++i;
    if (i > start) w.further.push_back(entry.substr(start, i - start));
  }
  return w;
}

bool has_space(std::string_view text) {
  for (char c : text) {
    if (text::is_ascii_space(c)) return true;
  }
  return false;
}

Error refusal(ExecRefusal code, std::string text) { return Error(code, std::move(text)); }

// realpath(3): the path with every link followed; nullopt when any part of
// it does not resolve.
std::optional<std::string> real_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Whether a path's final form lies under a root and in no protected place;
// one that cannot be resolved is refused: its text says nothing of where the
// program would read or write.
bool lands_allowed(const std::string& path, const PathRules& rules) {
  const std::optional<std::string> final_form = rules.canonicalise(path);
  if (!final_form || !inspect::path_allowed(rules.roots, *final_form)) return false;
  if (!rules.own_places) return true;
  // The folder the path names, or the entry it names in the folder it lies
  // in (which need not exist yet), as they stand.
  const std::filesystem::path named(*final_form);
  platform::fd::UniqueFd at(::open(named.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at) return rules.own_places->check_within(at.get(), named).ok();
  if (errno != ENOTDIR && errno != ENOENT) return false;
  at.reset(::open(named.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at) return rules.own_places->check_entry_within(at.get(), named.filename().string(), named).ok();
  // Folders still to be made: judged from the deepest one that exists.
  std::vector<std::string> missing{named.filename().string()};
  for (std::filesystem::path above = named.parent_path(); above.has_relative_path(); above = above.parent_path()) {
    missing.insert(missing.begin(), above.filename().string());
    at.reset(::open(above.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (at) return rules.own_places->check_made_below(at.get(), missing, named).ok();
    if (errno != ENOENT) return false;
  }
  return false;
}

// A path (the working folder or a path argument) of a good shape that lands
// where it may; `outside` names the refusal.
Result<void> check_path(std::string_view path, const PathRules& rules, ExecRefusal outside,
                        std::string_view outside_text) {
  if (auto shape = inspect::path_shape(path)) {
    return refusal(ExecRefusal::PathShape, std::string(inspect::path_class_code(*shape))).with_detail(*shape);
  }
  if (!lands_allowed(std::string(path), rules)) return refusal(outside, std::string(outside_text));
  return ok();
}

// A relative part is a path the program resolves against its working
// folder when it holds a separator ("lnk/x", "./lnk/x") or names an entry
// there ("lnk"); other words ("-5", "HEAD") are not looked at. The spelling
// is not shape-checked ("HEAD:src/a.c" is a fine git argument): only where
// it lands counts.
bool is_relative_path(std::string_view part, std::string_view base) {
  if (has_separator(part)) return true;
  if (base.empty()) return false;
  const std::string entry = std::string(base) + "/" + std::string(part);
  struct stat st {};
  return ::lstat(entry.c_str(), &st) == 0;
}

bool is_switch(std::string_view part) {
  return part.size() >= 2 && part.size() <= 3 && part[0] == '/' && is_ascii_alnum(part[1]) &&
         (part.size() == 2 || is_ascii_alnum(part[2]));
}

bool is_path_like(std::string_view part) {
  if (!part.empty() && is_separator(part[0])) return true;
  return part.size() > 2 && part[1] == ':' && is_separator(part[2]);
}

// A long option git would take for `option`: the option itself or a
// shortening of it ("--outp=<file>", "--open-files=<cmd>"), which git's
// option parser takes when it is unique; ambiguous ones are refused too.
bool names_option(std::string_view arg, std::string_view option) {
  const std::string_view name = arg.substr(0, arg.find('='));
  return name.size() > 2 && name.starts_with("--") && option.starts_with(name);
}

// git's long options that write what git shows to a file of the caller's
// choosing, and those that name a program git starts (an external diff, a
// text conversion, a pager for the files found, a difftool, a filter, a
// transport program).
constexpr std::string_view kWritesFile[] = {"--output", "--output-directory"};
constexpr std::string_view kStartsProgram[] = {"--ext-diff", "--textconv", "--open-files-in-pager", "--extcmd",
                                               "--tool", "--exec", "--upload-pack", "--receive-pack", "--filters"};

// Short options of single subcommands that do the same ("-o <folder>" of
// format-patch, "-o <file>" of archive, "-x <cmd>" and "-t <tool>" of
// difftool); "-O" (grep's pager, and a file log and diff read) for all.
struct ShortOptions {
  std::string_view subcommand;
  std::string_view writes_file;
  std::string_view starts_program;
};
constexpr ShortOptions kShortOptions[] = {
    {"format-patch", "o", ""}, {"archive", "o", ""}, {"difftool", "", "xt"}};
constexpr std::string_view kShortStartsProgram = "O";

// Whether a bundle of short options ("-iO", "-Ocmd") holds one of `letters`:
// any letter of it counts, since a letter that takes a value would make the
// rest its value, and which letters do is the subcommand's own affair.
bool bundle_holds(std::string_view arg, std::string_view letters) {
  if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return false;
  return arg.substr(1).find_first_of(letters) != std::string_view::npos;
}

// The index of the subcommand: the first argument after git's own options
// ("-c <name>=<value>", "-C <folder>", "--no-pager", ...); args.size() when
// there is none.
std::size_t subcommand_index(std::span<const std::string> args) {
  constexpr std::string_view kTakesNext[] = {"-c", "-C", "--git-dir", "--work-tree", "--namespace",
                                             "--super-prefix", "--config-env"};
  std::size_t i = 0;
  while (i < args.size() && args[i].starts_with("-") && args[i] != "--") {
    const bool takes_next = std::find(std::begin(kTakesNext), std::end(kTakesNext), args[i]) != std::end(kTakesNext);
    i += takes_next ? 2 : 1;
  }
  return std::min(i, args.size());
}

// What a subcommand accepts of "--no-ext-diff" and "--no-textconv" (git
// 2.39: every command that shows diffs takes both, grep only the second).
struct SwitchOffs {
  bool ext_diff = false;
  bool textconv = false;
};
SwitchOffs switch_offs_of(std::string_view subcommand) {
  constexpr std::string_view kBoth[] = {"log",       "show",       "diff",         "whatchanged", "reflog",
                                        "shortlog",  "diff-tree",  "diff-files",   "diff-index",  "format-patch",
                                        "blame",     "range-diff", "rev-list"};
  if (std::find(std::begin(kBoth), std::end(kBoth), subcommand) != std::end(kBoth)) return {true, true};
  if (subcommand == "grep") return {false, true};
  return {};
}

// The refusal for one argument of git's subcommand `subcommand`, if any.
std::optional<Error> git_option_refusal(std::string_view subcommand, std::string_view arg) {
  const auto any_of = [&](std::span<const std::string_view> options) {
    return std::any_of(options.begin(), options.end(), [&](std::string_view o) { return names_option(arg, o); });
  };
  std::string_view short_writes;
  std::string short_starts(kShortStartsProgram);
  for (const ShortOptions& s : kShortOptions) {
    if (s.subcommand != subcommand) continue;
    short_writes = s.writes_file;
    short_starts += s.starts_program;
  }
  if (any_of(kStartsProgram) || bundle_holds(arg, short_starts)) {
    return refusal(ExecRefusal::GitExternalProgram, "arg-git-external-program");
  }
  if (any_of(kWritesFile) || (!short_writes.empty() && bundle_holds(arg, short_writes))) {
    return refusal(ExecRefusal::GitWritesFile, "arg-git-writes-file");
  }
  return std::nullopt;
}

// One part of an argument: a switch passes, a path-like part gets the shape
// check and must land allowed, a relative path must land allowed from
// `base`; anything else is not a path.
Result<void> check_part(std::string_view part, const PathRules& rules, std::string_view base) {
  if (part.empty() || is_switch(part)) return ok();
  if (is_path_like(part)) return check_path(part, rules, ExecRefusal::ArgPathNotAllowed, "arg-path-not-allowed");
  if (is_relative_path(part, base) && (base.empty() || !lands_allowed(std::string(base) + "/" + std::string(part), rules))) {
    return refusal(ExecRefusal::ArgPathNotAllowed, "arg-path-not-allowed");
  }
  return ok();
}

}  // namespace

std::string_view refusal_code(const Error& refusal) {
  if (refusal.is(ExecRefusal::CommandNotAllowed)) return "command-not-allowed";
  if (refusal.is(ExecRefusal::DenyMatched)) return "arg-deny-matched";
  if (refusal.is(ExecRefusal::CwdNotAllowed)) return "cwd-not-allowed";
  if (refusal.is(ExecRefusal::ArgTraversal)) return "arg-path-traversal";
  if (refusal.is(ExecRefusal::ArgPathNotAllowed)) return "arg-path-not-allowed";
  if (refusal.is(ExecRefusal::GitWritesFile)) return "arg-git-writes-file";
  if (refusal.is(ExecRefusal::PathShape)) {
    if (const auto* shape = refusal.detail<secure_fs::PathRejection>()) return inspect::path_class_code(*shape);
  }
  return {};
}

bool command_matches(std::string_view entry, std::string_view command) {
  if (has_separator(command)) return entry == command;
  return entry == command || last_component(entry) == command;
}

Result<Program> admit_command(std::span<const std::string> allowed, std::string_view command,
                              std::span<const std::string> args) {
  for (const std::string& entry : allowed) {
    std::string_view name = entry;
    if (has_space(entry)) {
      const Words words = words_of(entry);
      if (!command_matches(words.first, command) || args.size() < words.further.size()) continue;
      bool leading_match = true;
      for (std::size_t i = 0; i < words.further.size(); ++i) leading_match = leading_match && args[i] == words.further[i];
      if (!leading_match) continue;
      name = words.first;
    } else if (!command_matches(entry, command)) {
      continue;
    }
    if (has_separator(command)) return Program{std::string(command), false};
    if (has_separator(name)) return Program{std::string(name), false};
    return Program{std::string(command), true};
  }
  return refusal(ExecRefusal::CommandNotAllowed, "command-not-allowed: " + std::string(command));
}

Result<void> check_deny_patterns(std::span<const std::string> args, std::span<const std::string> patterns) {
  for (const std::string& arg : args) {
    for (const std::string& pattern : patterns) {
      if (!pattern.empty() && arg.find(pattern) != std::string::npos) {
        return refusal(ExecRefusal::DenyMatched, "arg-deny-matched");
      }
    }
  }
  return ok();
}

std::optional<std::string> canonicalise_with_system(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  if (std::optional<std::string> whole = real_path(path)) return whole;
  // Not there yet (a file the program is to create): the deepest ancestor
  // that exists decides where it would land. A name that exists but does
  // not resolve (a dangling link) cannot be judged.
  std::size_t end = path.size();
  while (end > 0) {
    const std::string here = path.substr(0, end);
    struct stat st {};
    if (::lstat(here.c_str(), &st) == 0) {
      std::optional<std::string> resolved = real_path(here);
      if (!resolved) return std::nullopt;
      for (const std::string_view name : text::path_segments(std::string_view(path).substr(end))) {
        if (name.empty()) continue;
        if (resolved->back() != '/') resolved->push_back('/');
        resolved->append(name);
      }
      return resolved;
    }
    if ((errno != ENOENT && errno != ENOTDIR) || end == 1) return std::nullopt;
    // The parent: cut the last name and the separators before it, keeping
    // the leading one.
    while (end > 0 && path[end - 1] != '/') --end;
    while (end > 1 && path[end - 1] == '/') --end;
  }
  return std::nullopt;
}

Result<void> check_cwd(std::string_view cwd, const PathRules& rules) {
  return check_path(cwd, rules, ExecRefusal::CwdNotAllowed, "cwd-not-allowed");
}

Result<void> check_arguments(std::span<const std::string> args, const PathRules& rules, std::string_view base) {
  for (const std::string& arg : args) {
    for (const std::string_view segment : text::path_segments(arg, "/\\")) {
      if (segment == "..") return refusal(ExecRefusal::ArgTraversal, "arg-path-traversal");
    }
    const std::size_t eq = arg.find('=');
    const std::string_view whole = arg;
    const std::string_view parts[2] = {eq == std::string::npos ? whole : whole.substr(0, eq),
                                       eq == std::string::npos ? std::string_view() : whole.substr(eq + 1)};
    for (std::string_view part : parts) {
      VESK_TRY(check_part(part, rules, base));
      // A value glued to a short option ("-o/x", "-O/dev/zero", and in a
      // bundle "-no/x") is where the program takes it: each rest after a
      // letter or digit is judged as its detached form would be.
      if (part.size() > 2 && part[0] == '-' && part[1] != '-') {
        // A rest without a separator longer than a name cannot be an entry:
        // a long run of letters costs no look-up per letter.
        const bool separated = has_separator(part);
        for (std::size_t i = 1; i + 1 < part.size() && is_ascii_alnum(part[i]); ++i) {
          const std::string_view value = part.substr(i + 1);
          if (!separated && value.size() > NAME_MAX) continue;
          VESK_TRY(check_part(value, rules, base));
          if (is_path_like(value)) break;  // the rest is this path's own ("-oC:\x")
        }
      }
    }
  }
  return ok();
}

bool is_git(std::string_view command) {
  if (command == "git") return true;
  std::string_view name = last_component(command);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return text::ascii_iequals(name, "git");
}

Result<std::vector<std::string>> screen_git_args(std::string_view command, std::vector<std::string> args) {
  if (!is_git(command) || args.empty()) return args;
  const std::size_t sub = subcommand_index(args);
  if (sub == args.size()) return args;
  for (std::size_t i = sub + 1; i < args.size(); ++i) {
    if (std::optional<Error> refused = git_option_refusal(args[sub], args[i])) return std::move(*refused);
  }
  // The switch-offs go right after the subcommand; reflog's own "show"
  // comes before them, and its other subcommands show no diff.
  std::size_t at = sub + 1;
  SwitchOffs offs = switch_offs_of(args[sub]);
  if (args[sub] == "reflog" && at < args.size() && !args[at].starts_with("-")) {
    if (args[at] == "show") {
      ++at;
    } else if (args[at] == "expire" || args[at] == "delete" || args[at] == "exists") {
      offs = {};
    }
  }
  std::vector<std::string> screened;
  screened.reserve(args.size() + 2);
  for (std::size_t i = 0; i < at; ++i) screened.push_back(std::move(args[i]));
  if (offs.ext_diff) screened.emplace_back("--no-ext-diff");
  if (offs.textconv) screened.emplace_back("--no-textconv");
  for (std::size_t i = at; i < args.size(); ++i) screened.push_back(std::move(args[i]));
  return screened;
}

std::vector<std::string> git_environment(std::vector<std::string> env, std::string_view home) {
  // Each names a program git would start on the repository's word, or lets
  // the repository lead it to one. Settings that take a list are emptied by
  // an empty value; the transport's own settings (core.sshCommand,
  // core.gitProxy, remote.<name>.uploadpack, remote.<name>.vcs, per-protocol
  // permissions) cannot all be pinned, and need not be: no transport runs.
  static constexpr std::pair<std::string_view, std::string_view> kPins[] = {
      {"core.hooksPath", "/dev/null"},
      {"core.fsmonitor", "false"},
      {"gpg.program", "gpg"},
      {"gpg.openpgp.program", "gpg"},
      {"gpg.x509.program", "gpgsm"},
      {"gpg.ssh.program", "ssh-keygen"},
      // A repository found without a ".git" folder is refused: fs-write can
      // build a bare one from plain files, with any configuration.
      {"safe.bareRepository", "explicit"},
      {"protocol.allow", "never"},
      {"core.sshCommand", "ssh"},
      {"credential.helper", ""},
      {"core.askPass", ""},
      {"core.pager", "cat"},
      {"pager.log", "false"},
      {"pager.diff", "false"},
      {"pager.show", "false"},
      // The attributes of the user's own configuration folder.
      {"core.attributesFile", "/dev/null"},
      // The inspection user owns none of the repositories it is shown, and
      // git refuses another owner's repository because its configuration
      // could make git start programs: git starts none under inspection
      // (the start allows no second program, and the pins above).
      {"safe.directory", "*"},
  };
  // The agent user's own configuration and trace settings: fs-write can
  // write the first, and git appends its trace to any file they name.
  std::erase_if(env, [](const std::string& e) {
    for (std::string_view name : {"HOME=", "XDG_CONFIG_HOME=", "GIT_CONFIG_GLOBAL=", "GIT_TRACE"}) {
      if (e.starts_with(name)) return true;
    }
    return false;
  });
  env.emplace_back("GIT_CONFIG_GLOBAL=/dev/null");
  env.push_back("HOME=" + std::string(home));
  env.push_back("XDG_CONFIG_HOME=" + std::string(home));
  constexpr std::string_view kCount = "GIT_CONFIG_COUNT=";
  std::size_t first = 0;
  auto counted = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(kCount); });
  if (counted != env.end()) {
    // Entries already given keep their places; a count git would refuse
    // itself is replaced.
    const std::string_view digits = std::string_view(*counted).substr(kCount.size());
    first = text::whole_decimal(digits).value_or(0);
    env.erase(counted);
  }
  // Entries past the count mean nothing to git, but one under a name used
  // below would hide that one from it.
  std::erase_if(env, [first](const std::string& e) {
    for (std::string_view prefix : {std::string_view("GIT_CONFIG_KEY_"), std::string_view("GIT_CONFIG_VALUE_")}) {
      if (!e.starts_with(prefix)) continue;
      const std::string_view rest = std::string_view(e).substr(prefix.size());
      const std::size_t equals = rest.find('=');
      const std::optional<std::uint64_t> index = text::whole_decimal(rest.substr(0, equals));
      return equals == std::string_view::npos || !index || *index >= first;
    }
    return false;
  });
  for (std::size_t i = 0; i < std::size(kPins); ++i) {
    const std::string index = std::to_string(first + i);
    env.push_back("GIT_CONFIG_KEY_" + index + "=" + std::string(kPins[i].first));
    env.push_back("GIT_CONFIG_VALUE_" + index + "=" + std::string(kPins[i].second));
  }
  env.push_back(std::string(kCount) + std::to_string(first + std::size(kPins)));
  // A per-protocol permission in the repository's configuration outranks
  // protocol.allow; this list outranks both, and names no transport git has.
  constexpr std::string_view kProtocols = "GIT_ALLOW_PROTOCOL=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(kProtocols); });
  env.emplace_back(kProtocols);
  return env;
}

}  // namespace vesk::inspect_exec
