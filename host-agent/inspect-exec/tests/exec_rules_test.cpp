/*
 * Checks the rules that decide which program may run, with which arguments, in which folder and,
 * for git, with which rewritten arguments and environment. Nearly every check is a table of inputs
 * and expected text: helpers flatten each result into one string, so a success and a refusal
 * compare the same way and a changed refusal code fails the row. Path rules are exercised twice,
 * first against a fixed lookup table that stands in for the disk, then against real links in a
 * temporary folder through the system resolver. The tests share no mutable state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "host-agent/inspect-exec/exec_rules.h"
#include "tests/support/temp_dir.h"

namespace vesk::inspect_exec {
namespace {

using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// "run <path>", "search <name>" or the refusal text.
template <typename T>
std::string outcome(const Result<T>& r, std::string ok_text) {
  // The value inside a successful result is never looked at here; a caller that needs it, as the
  // allow-list test does, unpacks the result itself.
  return r.ok() ? ok_text : r.error().message();
}

// Flattens the admitted program into one string. The prefix tells a name left to the PATH lookup
// from a fixed path, so a row fails if the right program is admitted but found the wrong way.
std::string admitted(const Strings& allowed, const std::string& command, const Strings& args = {}) {
  Result<Program> p = admit_command(allowed, command, args);
  if (!p.ok()) return p.error().message();
  return (p->search_path ? "search " : "run ") + p->path;
}

TEST(InspectExecAllowList, EntriesAdmitNamesPathsAndLeadingArguments) {
  // One row: the allow-list entries, the command with its arguments, and the text admitted()
  // should give.
  struct Case {
    Strings allowed;
    std::string command;
    Strings args;
    std::string want;
  };
  // An entry is split on runs of blanks: "/usr/bin/git  log\t-1" becomes the program and the words
  // "log" and "-1". The given arguments must begin with those words, so log -1 x is admitted with
  // its extra x, while --no-pager log fails at the first word. A command given as a path does not
  // match a bare-name entry, so "/usr/bin/ipconfig" is refused under "ipconfig".
  const Case cases[] = {
      {{"ipconfig"}, "ipconfig", {}, "search ipconfig"},
      {{"ipconfig"}, "/usr/bin/ipconfig", {}, "command-not-allowed: /usr/bin/ipconfig"},
      // A bare name admitted by a path entry runs that path, not PATH's pick.
      {{"/opt/t/probe"}, "probe", {}, "run /opt/t/probe"},
      {{"/opt/t/probe"}, "/opt/t/probe", {}, "run /opt/t/probe"},
      {{"/opt/t/probe"}, "/opt/T/probe", {}, "command-not-allowed: /opt/T/probe"},
      {{"C:\\Tools\\probe.exe"}, "probe.exe", {}, "run C:\\Tools\\probe.exe"},
      {{"C:\\Tools\\probe.exe"}, "probe", {}, "command-not-allowed: probe"},
      {{"C:\\Tools\\probe.exe"}, "c:\\tools\\probe.exe", {}, "command-not-allowed: c:\\tools\\probe.exe"},
      {{"git log"}, "git", {"log", "-5"}, "search git"},
      {{"git log"}, "git", {"status"}, "command-not-allowed: git"},
      {{"git log"}, "git", {"--no-pager", "log"}, "command-not-allowed: git"},
      {{"git log"}, "git", {}, "command-not-allowed: git"},
      {{"/usr/bin/git  log\t-1"}, "git", {"log", "-1", "x"}, "run /usr/bin/git"},
      // The first entry that admits the command decides.
      {{"status", "probe", "/opt/t/probe"}, "probe", {}, "search probe"},
      {{}, "probe", {}, "command-not-allowed: probe"},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the command in the
    // message tells which row failed.
    EXPECT_EQ(admitted(c.allowed, c.command, c.args), c.want) << "command '" << c.command << "'";
  }
}

TEST(InspectExecDenyPatterns, SubstringsCaseSensitiveEmptySkipped) {
  // Every string contains the empty one, so if the empty pattern were not skipped, the {"PUSH",
  // "log"} check below would be refused instead of passing.
  const Strings patterns = {"", "push"};
  // One matching argument is enough: "log" holds no pattern, but "Array.prototype.push" contains
  // "push".
  EXPECT_EQ(outcome(check_deny_patterns(Strings{"log", "Array.prototype.push"}, patterns), "ok"), "arg-deny-matched");
  EXPECT_EQ(outcome(check_deny_patterns(Strings{"PUSH", "log"}, patterns), "ok"), "ok");
  EXPECT_EQ(outcome(check_deny_patterns(Strings{}, patterns), "ok"), "ok");
}

// Final forms as the test's host would give them; anything else does not
// resolve, and is refused.
std::optional<std::string> fake_final_form(const std::string& path) {
  // Built once, on the first call. A key that maps to another path plays a link: "/srv/logs/link"
  // leads out to "/etc", and "/srv/alias" leads in to "/srv/logs/app".
  static const std::map<std::string, std::string> kLinks = {
      {"/srv/logs", "/srv/logs"},
      {"/srv/logs/a.txt", "/srv/logs/a.txt"},
      {"/srv/logs/link", "/etc"},
      {"/srv/alias", "/srv/logs/app"},
      {"/all", "/all"},
      {"/etc/x", "/etc/x"},
      {"C:\\LOGS\\a.txt", "C:\\LOGS\\a.txt"},
      {"D:\\a.txt", "D:\\a.txt"},
      {"/srv/logsX/a", "/srv/logsX/a"},
  };
  // The start folder holds nothing that leads elsewhere.
  if (path.starts_with("/srv/logs/cwd/")) return path;
  auto it = kLinks.find(path);
  if (it == kLinks.end()) return std::nullopt;
  return it->second;
}

// The middle member stays empty, so no place of the agent's own is guarded here and a refusal
// comes from the path's shape, its final form or the roots.
PathRules fake_rules(const Strings& roots) { return PathRules{roots, {}, fake_final_form}; }

TEST(InspectExecArguments, TraversalSwitchesAndPathsUnderTheRoots) {
  // The second root is spelt "C:\\Logs" while the table holds "C:\\LOGS\\a.txt", so the rows that
  // pass with it show that letter case is ignored under a drive letter.
  const Strings roots = {"/srv/logs", "C:\\Logs"};
  struct Case {
    Strings args;
    std::string want;
  };
  // "/c" is missing from the lookup table, so it passes because it is taken for a switch, not
  // because it resolves; "/all" is judged as a path. "/srv/logsX/a" starts with the text of the
  // root "/srv/logs", so a plain prefix test would admit it; the match has to end at a separator.
  // "/srv/logs/./a" and "//host/share" keep their own codes because their shape is judged before
  // they are resolved.
  const Case cases[] = {
      {{"a/../b"}, "arg-path-traversal"},
      {{"..\\secret"}, "arg-path-traversal"},
      // Pieces "--out=.." and "x"; "..\x" is one name in the start folder
      // on this host.
      {{"--out=..\\x"}, "ok"},
      {{"/all"}, "arg-path-not-allowed"},
      {{"/c"}, "ok"},
      {{"/s2", "/V"}, "ok"},
      {{"-n", "5", "/srv/logs/a.txt"}, "ok"},
      {{"--log=/srv/logs/a.txt"}, "ok"},
      {{"--log=C:\\LOGS\\a.txt"}, "ok"},
      {{"--log=D:\\a.txt"}, "arg-path-not-allowed"},
      {{"/srv/logsX/a"}, "arg-path-not-allowed"},
      {{"/srv/logs/./a"}, "path-not-canonical"},
      {{"//host/share"}, "path-network-root"},
      // Judged by where it leads, not by how it is spelt.
      {{"/srv/logs/link"}, "arg-path-not-allowed"},
      {{"/srv/alias"}, "ok"},
      {{"--out=/srv/logs/unresolved"}, "arg-path-not-allowed"},
      // Arguments in order: the first fault decides.
      {{"/etc/x", "a/../b"}, "arg-path-not-allowed"},
      // A value glued to a short option is judged as the detached one.
      {{"-o/etc/x"}, "arg-path-not-allowed"},
      {{"-O/dev/zero"}, "arg-path-not-allowed"},
      {{"-no/etc/x"}, "arg-path-not-allowed"},
      {{"--x=-o/etc/x"}, "arg-path-not-allowed"},
      {{"-o//host/share"}, "path-network-root"},
      {{"-o/srv/logs/a.txt"}, "ok"},
      {{"-oC:\\LOGS\\a.txt"}, "ok"},
      {{"-n5", "-o/c"}, "ok"},
  };
  for (const Case& c : cases) {
    // The last argument is the start folder. Once joined to it, a relative word begins with
    // "/srv/logs/cwd/", which the fake resolver hands back unchanged and so under the root. Each
    // row needs at least one argument, since the message reads the first.
    EXPECT_EQ(outcome(check_arguments(c.args, fake_rules(roots), "/srv/logs/cwd"), "ok"), c.want) << c.args[0];
  }
}

TEST(InspectExecCwd, ShapeThenFinalFormUnderARoot) {
  const Strings roots = {"/srv/logs"};
  const PathRules rules = fake_rules(roots);
  // The root itself counts as being under the root.
  EXPECT_EQ(outcome(check_cwd("/srv/logs", rules), "ok"), "ok");
  EXPECT_EQ(outcome(check_cwd("/srv/alias", rules), "ok"), "ok");
  // Spelt under the root, but its final form is "/etc".
  EXPECT_EQ(outcome(check_cwd("/srv/logs/link", rules), "ok"), "cwd-not-allowed");
  // Neither this path nor the unresolved one below is in the lookup table; a folder without a
  // final form gets the same refusal as one that leads outside.
  EXPECT_EQ(outcome(check_cwd("/tmp", rules), "ok"), "cwd-not-allowed");
  EXPECT_EQ(outcome(check_cwd("/srv/logs/unresolved", rules), "ok"), "cwd-not-allowed");
  // The shape checks come before the lookup: this path and the next are not in the table either,
  // so resolving first would give "cwd-not-allowed" for both.
  EXPECT_EQ(outcome(check_cwd("logs", rules), "ok"), "path-not-absolute");
  EXPECT_EQ(outcome(check_cwd("/srv/logs/../x", rules), "ok"), "path-traversal");
}

// A relative argument is resolved as the program resolves it, from the
// folder it starts in, and judged where it lands; the agent's own places are
// refused by identity, whatever path leads there.
TEST(InspectExecArguments, RelativePathsAndTheAgentsOwnPlacesAreJudgedWhereTheyLand) {
  testing::TempDir tmp;
  // The temporary folder may itself be reached through a link. Resolved paths are compared with
  // the roots, so the roots must be in final form too or the rows expecting "ok" would fail.
  const fs::path base = fs::canonical(tmp.path());
  const fs::path root = base / "root";
  fs::create_directories(root / "sub");
  fs::create_directories(root / "state");
  fs::create_directories(base / "outside");
  tmp.write("root/file.txt", "x");
  tmp.write("root/audit.log", "records\n");
  // Lies inside the root but leads out of it.
  fs::create_directory_symlink(base / "outside", root / "lnk");
  // This link stays inside the root, so the root check alone would let it through; the refusal has
  // to come from the guarded folder.
  fs::create_directory_symlink(root / "state", root / "sub" / "state-alias");
  // The copy shares the file's identity but no part of its path leads to audit.log, so comparing
  // paths would miss it. The call fails unless audit.log has been written first.
  fs::create_hard_link(root / "audit.log", root / "sub" / "copy.log");
  const Strings roots = {root.string()};
  auto guarded = std::make_shared<platform::fs::OwnPlaces>();
  guarded->add_file(root / "audit.log");
  guarded->add_folder(root / "state");
  // From here the real resolver follows the links made above, in place of the lookup table.
  const PathRules rules{roots, guarded, canonicalise_with_system};
  const std::string r = root.string();
  struct Case {
    Strings args;
    std::string base;
    std::string want;
  };
  // "state/new/x" does not exist, yet is refused because it would land in the guarded folder. In
  // "origin/main..HEAD" the pieces are "origin" and "main..HEAD"; no piece is exactly "..", so it
  // is not a traversal. "-oaudit.log" has no separator at all, and is still caught by trying its
  // glued value as a name in the start folder.
  const Case cases[] = {
      {{"lnk/x"}, r, "arg-path-not-allowed"},
      {{"./lnk/x"}, r, "arg-path-not-allowed"},
      {{"lnk//new/x"}, r, "arg-path-not-allowed"},
      {{"--output=lnk/x"}, r, "arg-path-not-allowed"},
      {{"lnk"}, r, "arg-path-not-allowed"},  // an entry of the start folder, no separator
      {{r + "/lnk/x"}, r, "arg-path-not-allowed"},
      // The agent's records, by any path.
      {{"audit.log"}, r, "arg-path-not-allowed"},
      {{"--output=./audit.log"}, r, "arg-path-not-allowed"},
      {{r + "/audit.log"}, r, "arg-path-not-allowed"},
      {{"sub/copy.log"}, r, "arg-path-not-allowed"},  // a hard link
      {{"sub/state-alias/config.json"}, r, "arg-path-not-allowed"},
      // Values glued to a short option, as sort -o takes them.
      {{"-o" + r + "/state/config.json"}, r, "arg-path-not-allowed"},
      {{"-olnk/x"}, r, "arg-path-not-allowed"},
      {{"-oaudit.log"}, r, "arg-path-not-allowed"},
      {{"-uo./lnk/x"}, r, "arg-path-not-allowed"},
      {{"-osub/x", "-o" + r + "/new"}, r, "ok"},
      {{"state/new/x"}, r, "arg-path-not-allowed"},
      // Where they land is fine.
      {{"file.txt", "./sub/x", "new/dir/x", "--output=sub/x"}, r, "ok"},
      {{"-5", "HEAD", "--format=%s", "HEAD:src/a.c", "origin/main..HEAD"}, r, "ok"},
      // No start folder known: a word passes, a path does not.
      {{"-5", "file.txt"}, "", "ok"},
      {{"sub/x"}, "", "arg-path-not-allowed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(check_arguments(c.args, rules, c.base), "ok"), c.want) << c.args[0] << " from " << c.base;
  }
  // Holding guarded places does not bar the root as a start folder; starting inside one does,
  // directly or through the link.
  EXPECT_EQ(outcome(check_cwd(r, rules), "ok"), "ok");
  EXPECT_EQ(outcome(check_cwd(r + "/state", rules), "ok"), "cwd-not-allowed");
  EXPECT_EQ(outcome(check_cwd(r + "/sub/state-alias", rules), "ok"), "cwd-not-allowed");
}

TEST(InspectExecFinalForm, AMissingPathLandsWhereItsDeepestExistingAncestorLeads) {
  testing::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "root" / "sub");
  fs::create_directories(base / "outside");
  tmp.write("root/file.txt", "x");
  fs::create_directory_symlink(base / "outside", base / "root" / "lnk");
  // The link is created although its target does not exist, which makes a name that is present but
  // cannot be followed.
  fs::create_symlink(base / "outside" / "gone", base / "root" / "dangling");
  const std::string r = (base / "root").string();
  const std::string out = (base / "outside").string();
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  // For r + "/lnk/new//x/" the deepest existing part is r + "/lnk", which leads to the outside
  // folder; "new" and "x" are then appended without the doubled and trailing slashes, giving out +
  // "/new/x". An existing plain file also serves as the ancestor, as "/file.txt/x" shows. A
  // drive-letter path does not start with "/" here and is refused like a relative one.
  const Case cases[] = {
      {r + "/sub", r + "/sub"},
      {r + "/lnk", out},
      {r + "/new/deeper/x", r + "/new/deeper/x"},
      {r + "/lnk/x", out + "/x"},
      {r + "/lnk/new//x/", out + "/new/x"},
      {r + "/file.txt/x", r + "/file.txt/x"},
      // A name that exists but leads nowhere cannot be judged.
      {r + "/dangling", std::nullopt},
      {r + "/dangling/x", std::nullopt},
      {"/", "/"},
      {"relative/x", std::nullopt},
      {"C:\\Logs\\x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalise_with_system(c.path), c.want) << c.path;
}

TEST(InspectExecGit, NoSubcommandCanStartAnotherProgramOrWriteAFile) {
  struct Case {
    std::string command;
    Strings args;
    std::string want;  // joined arguments or the refusal
  };
  // The switch-offs go directly after the subcommand, so "-c diff.external=x log" gets them after
  // "log", and "reflog show" after "show". The program is recognised by its last path component,
  // ignoring case and a trailing ".exe"; "gitk" and "probe" pass through untouched. Shortened long
  // options count, so "--ou" is refused, while "--output-indicator-new" is a different option and
  // passes. "-o" is refused for format-patch and archive but kept for grep and status.
  const Case cases[] = {
      {"git", {"log", "-5"}, "log --no-ext-diff --no-textconv -5"},
      {"/usr/bin/git", {"diff"}, "diff --no-ext-diff --no-textconv"},
      {"C:\\Program Files\\Git\\bin\\git.exe", {"show", "HEAD"}, "show --no-ext-diff --no-textconv HEAD"},
      {"GIT.EXE", {"show"}, "show --no-ext-diff --no-textconv"},
      {"git", {"log", "--ext-diff"}, "arg-git-external-program"},
      {"git", {"diff", "--textconv"}, "arg-git-external-program"},
      // Output to a file, in every spelling git takes or a later one might.
      {"git", {"log", "-1", "--format=format:x", "--output=/srv/logs/x"}, "arg-git-writes-file"},
      {"git", {"diff", "--output", "x"}, "arg-git-writes-file"},
      {"git", {"show", "--outp=x"}, "arg-git-writes-file"},
      {"git", {"log", "--ou"}, "arg-git-writes-file"},
      {"git", {"log", "--output-indicator-new=>", "--oneline", "--"}, "log --no-ext-diff --no-textconv --output-indicator-new=> --oneline --"},
      // Whatever the subcommand, found past git's own options.
      {"git", {"-c", "diff.external=x", "log"}, "-c diff.external=x log --no-ext-diff --no-textconv"},
      {"git", {"--no-pager", "-C", "/srv/logs", "show", "--ext-diff"}, "arg-git-external-program"},
      {"git", {"grep", "--open-files-in-pager=id >&2; :", "needle"}, "arg-git-external-program"},
      {"git", {"grep", "--open-files=sh", "needle"}, "arg-git-external-program"},
      {"git", {"grep", "-Osh", "needle"}, "arg-git-external-program"},
      {"git", {"grep", "-iO", "needle"}, "arg-git-external-program"},
      {"git", {"log", "-p", "-O/dev/zero"}, "arg-git-external-program"},
      {"git", {"blame", "--textconv", "f"}, "arg-git-external-program"},
      {"git", {"difftool", "--extcmd=sh"}, "arg-git-external-program"},
      {"git", {"difftool", "-xsh"}, "arg-git-external-program"},
      {"git", {"cat-file", "--filters", "HEAD:f"}, "arg-git-external-program"},
      {"git", {"whatchanged", "--output=/srv/logs/x"}, "arg-git-writes-file"},
      {"git", {"reflog", "--output", "x"}, "arg-git-writes-file"},
      {"git", {"format-patch", "-o", "/srv/logs/p", "-1"}, "arg-git-writes-file"},
      {"git", {"format-patch", "--output-dir=x", "-1"}, "arg-git-writes-file"},
      {"git", {"archive", "-ox.tar", "HEAD"}, "arg-git-writes-file"},
      // The switch-offs only where the subcommand takes them.
      {"git", {"grep", "-n", "needle"}, "grep --no-textconv -n needle"},
      {"git", {"blame", "f"}, "blame --no-ext-diff --no-textconv f"},
      {"git", {"whatchanged", "-1"}, "whatchanged --no-ext-diff --no-textconv -1"},
      {"git", {"reflog", "show", "-1"}, "reflog show --no-ext-diff --no-textconv -1"},
      {"git", {"reflog", "-1"}, "reflog --no-ext-diff --no-textconv -1"},
      {"git", {"reflog", "exists", "HEAD"}, "reflog exists HEAD"},
      {"git", {"status", "-o"}, "status -o"},
      {"git", {"grep", "-o", "needle"}, "grep --no-textconv -o needle"},
      {"git", {"status"}, "status"},
      {"git", {"--no-pager"}, "--no-pager"},
      {"git", {}, ""},
      {"gitk", {"log"}, "log"},
      {"probe", {"log", "--ext-diff"}, "log --ext-diff"},
  };
  for (const Case& c : cases) {
    Result<Strings> r = screen_git_args(c.command, c.args);
    std::string got;
    if (!r.ok()) {
      got = r.error().message();
    } else {
      // Joining with blanks hides where one argument ends, which does no harm because no admitted
      // row has an argument containing a blank.
      for (const std::string& a : *r) got += (got.empty() ? "" : " ") + a;
    }
    EXPECT_EQ(got, c.want) << c.command;
  }
}

TEST(InspectExecGit, TheEnvironmentSwitchesOffProgramsAfterTheOnesGiven) {
  // Order matters: each pair's position becomes its number in the expected variable names, so a
  // pair moved here must move in the rules as well.
  const std::pair<std::string, std::string> pinned[] = {
      {"core.hooksPath", "/dev/null"}, {"core.fsmonitor", "false"},        {"gpg.program", "gpg"},
      {"gpg.openpgp.program", "gpg"},  {"gpg.x509.program", "gpgsm"},      {"gpg.ssh.program", "ssh-keygen"},
      {"safe.bareRepository", "explicit"}, {"protocol.allow", "never"},   {"core.sshCommand", "ssh"},
      {"credential.helper", ""},       {"core.askPass", ""},               {"core.pager", "cat"},
      {"pager.log", "false"},          {"pager.diff", "false"},            {"pager.show", "false"},
      {"core.attributesFile", "/dev/null"}, {"safe.directory", "*"},
  };
  // Without the user's configuration: appended before the pins.
  const std::string own = "GIT_CONFIG_GLOBAL=/dev/null|HOME=/run/empty|XDG_CONFIG_HOME=/run/empty|";
  // The pins numbered from `first`, the count, and no transport.
  auto numbered = [&](std::size_t first) {
    // With 17 pairs, numbered(0) expects entries 0 to 16 and a count of 17; numbered(1) expects 1
    // to 17 and a count of 18.
    std::string out;
    for (std::size_t i = 0; i < std::size(pinned); ++i) {
      const std::string n = std::to_string(first + i);
      out += "GIT_CONFIG_KEY_" + n + "=" + pinned[i].first + "|GIT_CONFIG_VALUE_" + n + "=" + pinned[i].second + "|";
    }
    return own + out + "GIT_CONFIG_COUNT=" + std::to_string(first + std::size(pinned)) + "|GIT_ALLOW_PROTOCOL=|";
  };
  auto joined = [](const Strings& env) {
    std::string out;
    // Ends each entry with the bar instead of placing it between entries, so an expected string
    // can be built by putting a prefix before numbered().
    for (const std::string& e : env) out += e + "|";
    return out;
  };
  struct Case {
    Strings env;
    std::string want;
  };
  // A given GIT_CONFIG_COUNT is taken out and written again at the end with the new total. The
  // pins follow the administrator's entries because git lets the last value of a single-valued
  // setting win. A stray GIT_CONFIG_KEY_0 without a count has to go, since the first pin uses that
  // same variable name.
  const Case cases[] = {
      {{"PATH=/bin"}, "PATH=/bin|" + numbered(0)},
      // The administrator's own settings stay, in their places.
      {{"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=log.date", "GIT_CONFIG_VALUE_0=iso"},
       "GIT_CONFIG_KEY_0=log.date|GIT_CONFIG_VALUE_0=iso|" + numbered(1)},
      // Entries past the count, or under a count git would refuse, would
      // hide the pins.
      {{"GIT_CONFIG_KEY_0=gpg.program", "GIT_CONFIG_VALUE_0=/tmp/x"}, numbered(0)},
      {{"GIT_CONFIG_COUNT=x", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=c"}, numbered(0)},
      // A list of allowed transports would let them run.
      {{"GIT_ALLOW_PROTOCOL=https:ssh", "LANG=C"}, "LANG=C|" + numbered(0)},
      // The user's own configuration and git's traces are gone.
      {{"HOME=/root", "XDG_CONFIG_HOME=/root/.config", "GIT_CONFIG_GLOBAL=/root/g", "GIT_TRACE2_EVENT=/etc/x",
        "GIT_TRACE=1", "GIT_TRACE_PACKET=/tmp/p", "GIT_CONFIG_SYSTEM=/etc/gitconfig"},
       "GIT_CONFIG_SYSTEM=/etc/gitconfig|" + numbered(0)},
  };
  // The folder passed here is the one expected back in HOME and XDG_CONFIG_HOME.
  for (const Case& c : cases) EXPECT_EQ(joined(git_environment(c.env, "/run/empty")), c.want) << joined(c.env);
}

}  // namespace
}  // namespace vesk::inspect_exec
