#pragma once
// What agent.inspect.exec checks before it starts anything: the command
// against the allow-list, the arguments against the deny patterns, the
// working folder and path arguments against the allowed roots and the
// agent's own places, and git's arguments, so that git can neither be made
// to start another program nor to write a file.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "platform/fs/own_places.h"
#include "client-core/inspection-policy/inspection_policy.h"

namespace vesk::inspect_exec {

// The refusals; each message is the text the gateway gets.
enum class ExecRefusal { CommandNotAllowed, DenyMatched, PathShape, CwdNotAllowed, ArgTraversal, ArgPathNotAllowed,
                         GitExternalProgram, GitWritesFile };
constexpr std::string_view error_domain(ExecRefusal) { return "inspect_exec"; }

// The public code of a refusal below, the word its text starts with; empty
// for "arg-git-external-program", which has none of its own.
std::string_view refusal_code(const Error& refusal);

// Whether the allow-list entry (or an entry's first word) admits `command`.
// A command with "/" or "\" must equal the entry; a bare name equals the
// entry or the entry's last path component. Exact and case-sensitive; no
// extension is added or dropped.
bool command_matches(std::string_view entry, std::string_view command);

// The program a command runs once admitted.
struct Program {
  // What is started: the command as written, or the path of the entry that
  // admitted a bare name.
  std::string path;
  // Looked up on PATH: a bare name admitted by a bare entry.
  bool search_path = false;

  bool operator==(const Program&) const = default;
};

// The first allow-list entry that admits `command` with `args` decides.
// An entry with white space admits the command through its first word when
// its further words equal the leading arguments. "command-not-allowed: " +
// command when none does.
//
// A bare name admitted through an entry with a separator runs that entry's
// path, not whatever PATH finds first under the same name: the
// administrator allowed one file, not a name.
Result<Program> admit_command(std::span<const std::string> allowed, std::string_view command,
                              std::span<const std::string> args);

// "arg-deny-matched" when an argument contains a non-empty pattern.
Result<void> check_deny_patterns(std::span<const std::string> args, std::span<const std::string> patterns);

// Resolves a path to where it leads (links followed); nullopt when that
// cannot be told, and the path is then refused.
using Canonicalise = std::function<std::optional<std::string>(const std::string& path)>;
// realpath(3) of the path; for a path that does not exist yet, realpath of
// its deepest existing ancestor followed by the missing names, so that a
// file to be created below a link is judged where the link leads. nullopt
// for a text that is not an absolute path of this host, and when the
// deepest existing name does not resolve (a dangling link).
std::optional<std::string> canonicalise_with_system(const std::string& path);

// Where a path the program is handed may lead.
struct PathRules {
  std::span<const std::string> roots;
  // The agent's own places (platform::fs::OwnPlaces, the list installed at
  // start): a path that is one or lies in one is refused whatever the roots
  // say, judged on the folder it names (a file: the folder it lies in) by
  // device and inode. Null protects nothing.
  platform::fs::SharedOwnPlaces own_places;
  Canonicalise canonicalise = canonicalise_with_system;
};

// The working folder: its shape code, then "cwd-not-allowed" when its final
// form is not under a root, lands in a protected place, or cannot be had.
Result<void> check_cwd(std::string_view cwd, const PathRules& rules);

// Each argument in order: "arg-path-traversal" for a ".." piece between
// separators; then each part around its first "=": a switch ("/" and one or
// two letters or digits) passes; a part starting with a separator, or a
// drive path, gets the shape check (its code); a relative part that holds a
// separator or names an existing entry of `base` is taken below `base`, the
// folder the program starts in (empty: unknown, and such a part is refused).
// A part that starts with "-" and a letter or digit also has each rest after
// its leading letters and digits judged the same way: a short option's value
// glued to it ("-o/x", "-O/dev/zero", "-no/x") is where the program takes it.
// A path's final form must lie under a root and in no protected place
// ("arg-path-not-allowed"); anything else passes.
Result<void> check_arguments(std::span<const std::string> args, const PathRules& rules, std::string_view base);

// Whether `command` is git: "git", or a last path component that is "git"
// without its last extension, in any ASCII letter case.
bool is_git(std::string_view command);

// For git, whatever its subcommand (the first argument after git's own
// options): "arg-git-external-program" when an argument after it names a
// program git would start ("--ext-diff", "--textconv",
// "--open-files-in-pager", "-O" alone or in a bundle, difftool's "--extcmd",
// ...), "arg-git-writes-file" when one asks git to write a file
// ("--output", format-patch's "--output-directory" and "-o", ...), long
// options also by a shortening git's option parser takes; otherwise the
// arguments with "--no-ext-diff" and "--no-textconv" right after the
// subcommand, each where the subcommand takes it. Anything else stays.
Result<std::vector<std::string>> screen_git_args(std::string_view command, std::vector<std::string> args);

// The environment git runs with: `env` ("NAME=value" entries) without the
// agent user's own configuration (GIT_CONFIG_GLOBAL=/dev/null, HOME and
// XDG_CONFIG_HOME at `home`, an empty folder of the agent's own, the
// attributes file pinned) and without trace settings (GIT_TRACE*); the
// system configuration, the administrator's, stays. Then settings
// appended to git's configuration by environment (GIT_CONFIG_COUNT, after any
// the environment already holds), and no transport allowed at all
// (GIT_ALLOW_PROTOCOL empty). The settings outrank the repository's
// configuration, which a writable folder lets anyone change, and leave git's
// arguments and output as they are; "-c" arguments still outrank them. They
// pin the settings of a single name that name a program log, diff or show
// can reach: no hooks, no file-system monitor, no pager, the signature
// programs at git's own defaults; a repository found without a ".git" folder
// (a bare one, which plain files make) is not read; and the transport's
// programs (ssh command, proxy, upload-pack, remote helpers, credential
// helpers, password prompts), which a partial clone's fetch of a missing
// object would start, are never reached. Settings under a name of the
// repository's choosing (a diff, filter or merge driver) cannot be pinned:
// external diffs and text conversions are switched off by argument.
std::vector<std::string> git_environment(std::vector<std::string> env, std::string_view home);

}  // namespace vesk::inspect_exec
