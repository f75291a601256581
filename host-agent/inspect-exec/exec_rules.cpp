#include "host-agent/inspect-exec/exec_rules.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/text/ascii.h"
#include "client-core/secure-fs/protected_places.h"
#include "host-agent/inspect/path_rules.h"

namespace vesk::inspect_exec {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool has_separator(std::string_view text) { return text.find_first_of("/\\") != std::string_view::npos; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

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
  while (i < entry.size() && !is_space(entry[i])) ++i;
  w.first = entry.substr(0, i);
  while (i < entry.size()) {
    while (i < entry.size() && is_space(entry[i])) ++i;
    const std::size_t start = i;
    while (i < entry.size() && !is_space(entry[i])) ++i;
    if (i > start) w.further.push_back(entry.substr(start, i - start));
  }
  return w;
}

bool has_space(std::string_view text) {
  for (char c : text) {
    if (is_space(c)) return true;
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
  return final_form && inspect::path_allowed(rules.roots, *final_form) &&
         !secure_fs::lands_in_any(*final_form, rules.protected_places);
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

// git's "--output=<file>" and "--output <file>": the diff options of log,
// diff and show write their output there, any bytes to any path. git takes
// no shortening of these options today; one that a later git might take
// ("--outp=<file>") is refused as well, as are the others it would reject.
bool writes_a_file(std::string_view arg) {
  constexpr std::string_view kOutput = "--output";
  const std::string_view name = arg.substr(0, arg.find('='));
  return name.size() > 2 && kOutput.starts_with(name);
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
      for (std::size_t i = end; i < path.size();) {
        while (i < path.size() && path[i] == '/') ++i;
        const std::size_t next = std::min(path.find('/', i), path.size());
        if (next > i) {
          if (resolved->back() != '/') resolved->push_back('/');
          resolved->append(path, i, next - i);
        }
        i = next;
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
    std::size_t start = 0;
    for (std::size_t i = 0; i <= arg.size(); ++i) {
      if (i == arg.size() || is_separator(arg[i])) {
        if (std::string_view(arg).substr(start, i - start) == "..") {
          return refusal(ExecRefusal::ArgTraversal, "arg-path-traversal");
        }
        start = i + 1;
      }
    }
    const std::size_t eq = arg.find('=');
    const std::string_view whole = arg;
    const std::string_view parts[2] = {eq == std::string::npos ? whole : whole.substr(0, eq),
                                       eq == std::string::npos ? std::string_view() : whole.substr(eq + 1)};
    for (std::string_view part : parts) {
      if (part.empty() || is_switch(part)) continue;
      if (is_path_like(part)) {
        VESK_TRY(check_path(part, rules, ExecRefusal::ArgPathNotAllowed, "arg-path-not-allowed"));
      } else if (is_relative_path(part, base)) {
        if (base.empty() || !lands_allowed(std::string(base) + "/" + std::string(part), rules)) {
          return refusal(ExecRefusal::ArgPathNotAllowed, "arg-path-not-allowed");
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
  if (args[0] != "log" && args[0] != "diff" && args[0] != "show") return args;
  for (const std::string& arg : args) {
    if (arg == "--ext-diff" || arg == "--textconv") {
      return refusal(ExecRefusal::GitExternalProgram, "arg-git-external-program");
    }
    if (writes_a_file(arg)) return refusal(ExecRefusal::GitWritesFile, "arg-git-writes-file");
  }
  std::vector<std::string> screened;
  screened.reserve(args.size() + 2);
  screened.push_back(std::move(args[0]));
  screened.emplace_back("--no-ext-diff");
  screened.emplace_back("--no-textconv");
  for (std::size_t i = 1; i < args.size(); ++i) screened.push_back(std::move(args[i]));
  return screened;
}

std::vector<std::string> git_environment(std::vector<std::string> env) {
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
  };
  constexpr std::string_view kCount = "GIT_CONFIG_COUNT=";
  std::size_t first = 0;
  auto counted = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(kCount); });
  if (counted != env.end()) {
    // Entries already given keep their places; a count git would refuse
    // itself is replaced.
    const std::string_view digits = std::string_view(*counted).substr(kCount.size());
    const auto [end, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), first);
    if (fault != std::errc() || end != digits.data() + digits.size()) first = 0;
    env.erase(counted);
  }
  // Entries past the count mean nothing to git, but one under a name used
  // below would hide that one from it.
  std::erase_if(env, [first](const std::string& e) {
    for (std::string_view prefix : {std::string_view("GIT_CONFIG_KEY_"), std::string_view("GIT_CONFIG_VALUE_")}) {
      if (!e.starts_with(prefix)) continue;
      const std::string_view rest = std::string_view(e).substr(prefix.size());
      std::size_t index = 0;
      const auto [end, fault] = std::from_chars(rest.data(), rest.data() + rest.size(), index);
      return fault != std::errc() || *end != '=' || index >= first;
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
