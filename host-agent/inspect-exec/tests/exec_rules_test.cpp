#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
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
  return r.ok() ? ok_text : r.error().message();
}

std::string admitted(const Strings& allowed, const std::string& command, const Strings& args = {}) {
  Result<Program> p = admit_command(allowed, command, args);
  if (!p.ok()) return p.error().message();
  return (p->search_path ? "search " : "run ") + p->path;
}

TEST(InspectExecAllowList, EntriesAdmitNamesPathsAndLeadingArguments) {
  struct Case {
    Strings allowed;
    std::string command;
    Strings args;
    std::string want;
  };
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
    EXPECT_EQ(admitted(c.allowed, c.command, c.args), c.want) << "command '" << c.command << "'";
  }
}

TEST(InspectExecDenyPatterns, SubstringsCaseSensitiveEmptySkipped) {
  const Strings patterns = {"", "push"};
  EXPECT_EQ(outcome(check_deny_patterns(Strings{"log", "Array.prototype.push"}, patterns), "ok"), "arg-deny-matched");
  EXPECT_EQ(outcome(check_deny_patterns(Strings{"PUSH", "log"}, patterns), "ok"), "ok");
  EXPECT_EQ(outcome(check_deny_patterns(Strings{}, patterns), "ok"), "ok");
}

// Final forms as the test's host would give them; anything else does not
// resolve, and is refused.
std::optional<std::string> fake_final_form(const std::string& path) {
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
  auto it = kLinks.find(path);
  if (it == kLinks.end()) return std::nullopt;
  return it->second;
}

TEST(InspectExecArguments, TraversalSwitchesAndPathsUnderTheRoots) {
  const Strings roots = {"/srv/logs", "C:\\Logs"};
  struct Case {
    Strings args;
    std::string want;
  };
  const Case cases[] = {
      {{"a/../b"}, "arg-path-traversal"},
      {{"..\\secret"}, "arg-path-traversal"},
      {{"--out=..\\x"}, "ok"},  // pieces "--out=.." and "x"; "..\x" is not path-like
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(check_arguments(c.args, roots, fake_final_form), "ok"), c.want) << c.args[0];
  }
}

TEST(InspectExecCwd, ShapeThenFinalFormUnderARoot) {
  const Strings roots = {"/srv/logs"};
  EXPECT_EQ(outcome(check_cwd("/srv/logs", roots, fake_final_form), "ok"), "ok");
  EXPECT_EQ(outcome(check_cwd("/srv/alias", roots, fake_final_form), "ok"), "ok");
  EXPECT_EQ(outcome(check_cwd("/srv/logs/link", roots, fake_final_form), "ok"), "cwd-not-allowed");
  EXPECT_EQ(outcome(check_cwd("/tmp", roots, fake_final_form), "ok"), "cwd-not-allowed");
  EXPECT_EQ(outcome(check_cwd("/srv/logs/unresolved", roots, fake_final_form), "ok"), "cwd-not-allowed");
  EXPECT_EQ(outcome(check_cwd("logs", roots, fake_final_form), "ok"), "path-not-absolute");
  EXPECT_EQ(outcome(check_cwd("/srv/logs/../x", roots, fake_final_form), "ok"), "path-traversal");
}

TEST(InspectExecFinalForm, AMissingPathLandsWhereItsDeepestExistingAncestorLeads) {
  testing::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "root" / "sub");
  fs::create_directories(base / "outside");
  tmp.write("root/file.txt", "x");
  fs::create_directory_symlink(base / "outside", base / "root" / "lnk");
  fs::create_symlink(base / "outside" / "gone", base / "root" / "dangling");
  const std::string r = (base / "root").string();
  const std::string out = (base / "outside").string();
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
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

TEST(InspectExecGit, LogDiffAndShowCannotStartAnotherProgram) {
  struct Case {
    std::string command;
    Strings args;
    std::string want;  // joined arguments or the refusal
  };
  const Case cases[] = {
      {"git", {"log", "-5"}, "log --no-ext-diff --no-textconv -5"},
      {"/usr/bin/git", {"diff"}, "diff --no-ext-diff --no-textconv"},
      {"C:\\Program Files\\Git\\bin\\git.exe", {"show", "HEAD"}, "show --no-ext-diff --no-textconv HEAD"},
      {"GIT.EXE", {"show"}, "show --no-ext-diff --no-textconv"},
      {"git", {"log", "--ext-diff"}, "arg-git-external-program"},
      {"git", {"diff", "--textconv"}, "arg-git-external-program"},
      // Only the first argument selects the screening.
      {"git", {"-c", "diff.external=x", "log"}, "-c diff.external=x log"},
      {"git", {"status"}, "status"},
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
      for (const std::string& a : *r) got += (got.empty() ? "" : " ") + a;
    }
    EXPECT_EQ(got, c.want) << c.command;
  }
}

TEST(InspectExecGit, TheEnvironmentSwitchesOffProgramsAfterTheOnesGiven) {
  const std::string pins =
      "GIT_CONFIG_KEY_{0}=core.hooksPath|GIT_CONFIG_VALUE_{0}=/dev/null|GIT_CONFIG_KEY_{1}=core.fsmonitor|"
      "GIT_CONFIG_VALUE_{1}=false|GIT_CONFIG_KEY_{2}=gpg.program|GIT_CONFIG_VALUE_{2}=gpg|"
      "GIT_CONFIG_KEY_{3}=gpg.openpgp.program|GIT_CONFIG_VALUE_{3}=gpg|GIT_CONFIG_KEY_{4}=gpg.x509.program|"
      "GIT_CONFIG_VALUE_{4}=gpgsm|GIT_CONFIG_KEY_{5}=gpg.ssh.program|GIT_CONFIG_VALUE_{5}=ssh-keygen|";
  // The pins numbered from `first`.
  auto numbered = [&](int first) {
    std::string out = pins;
    for (int i = 0; i < 6; ++i) {
      const std::string mark = "{" + std::to_string(i) + "}";
      for (std::size_t at; (at = out.find(mark)) != std::string::npos;) out.replace(at, mark.size(), std::to_string(first + i));
    }
    return out;
  };
  auto joined = [](const Strings& env) {
    std::string out;
    for (const std::string& e : env) out += e + "|";
    return out;
  };
  struct Case {
    Strings env;
    std::string want;
  };
  const Case cases[] = {
      {{"PATH=/bin"}, "PATH=/bin|" + numbered(0) + "GIT_CONFIG_COUNT=6|"},
      // The administrator's own settings stay, in their places.
      {{"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=log.date", "GIT_CONFIG_VALUE_0=iso"},
       "GIT_CONFIG_KEY_0=log.date|GIT_CONFIG_VALUE_0=iso|" + numbered(1) + "GIT_CONFIG_COUNT=7|"},
      // Entries past the count, or under a count git would refuse, would
      // hide the pins.
      {{"GIT_CONFIG_KEY_0=gpg.program", "GIT_CONFIG_VALUE_0=/tmp/x"}, numbered(0) + "GIT_CONFIG_COUNT=6|"},
      {{"GIT_CONFIG_COUNT=x", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=c"}, numbered(0) + "GIT_CONFIG_COUNT=6|"},
  };
  for (const Case& c : cases) EXPECT_EQ(joined(git_environment(c.env)), c.want) << joined(c.env);
}

}  // namespace
}  // namespace vesk::inspect_exec
