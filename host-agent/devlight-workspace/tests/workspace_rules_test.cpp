/*
 * Exercises the secret-path deny-list, the workspace-root lookup and the protected-folder
 * comparison. Lookup results are flattened to strings for table tests, while the overlap tests
 * build real folders and a symbolic link under a temporary directory, because the comparison
 * depends on what exists on disk. The protected list is tested first as plain text splitting, then
 * through the check that uses it, and the normal form behind that check is tested last. Sources
 * are passed in as values, so these tests don't depend on the environment of the process.
 */
#include "host-agent/devlight-workspace/workspace_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/core/reader.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::dev_light_workspace_deliver {
namespace {

namespace fs = std::filesystem;

// Passing an empty `config_json` means no moduleConfig is set at all, while "null" sets one
// holding a JSON null; the table has a case for each. Other text must be valid JSON, since the
// parse result is dereferenced unchecked.
records::DesiredModule assignment(std::string project, std::string config_json,
                                  std::string module_id = std::string(kWatchModuleId)) {
  records::DesiredModule m;
  m.module_id = std::move(module_id);
  m.project_id = std::move(project);
  if (!config_json.empty()) m.module_config = *json::parse(config_json);
  return m;
}

// Gives the path on success and "error: " plus the message on failure, so one equality check
// covers both. The default home is what the expected "/home/dev/..." values are built on.
std::string resolve(const std::vector<records::DesiredModule>& modules,
                    const std::optional<std::string>& home = std::string("/home/dev")) {
  Result<fs::path> root = workspace_root_in(modules, "p1", home);
  return root.ok() ? root->string() : "error: " + root.error().message();
}

TEST(SecretPaths, CredentialFilesAndMarkersAreRefusedBySegment) {
  struct Case {
    const char* path;
    std::optional<std::string> reason;
  };
  // The reason quotes the refused segment in its own letter case, although matching ignores case:
  // `server.PEM` and `Tokens.md` are both refused. A marker also counts inside a longer name, as
  // in `tokenizer.js`, while the credential-file rule is narrower and lets `id_rsa.pub` and
  // `.envrc` through. The empty segment in "a//b" is harmless.
  const Case cases[] = {
      {"src/.env.production", "segment `.env.production` is a credential file"},
      {"config/.env", "segment `.env` is a credential file"},
      {"keys/server.PEM", "segment `server.PEM` is a credential file"},
      {"a/b/id_ed25519", "segment `id_ed25519` is a credential file"},
      {".pem", "segment `.pem` is a credential file"},
      {"docs/Tokens.md", "segment `Tokens.md` matches a secret marker"},
      {".git-credentials", "segment `.git-credentials` matches a secret marker"},
      {"lib/tokenizer.js", "segment `tokenizer.js` matches a secret marker"},
      {"Passwords/list.txt", "segment `Passwords` matches a secret marker"},
      // The first refused segment decides.
      {"secret/.env", "segment `secret` matches a secret marker"},
      {"home/id_rsa.pub", std::nullopt},
      {".envrc", std::nullopt},
      {"src/environment.ts", std::nullopt},
      {"a//b", std::nullopt},
      {"keys.txt", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(is_secret_path(c.path), c.reason) << c.path;
}

TEST(WorkspaceRoot, ComesFromTheOneWatchAssignmentOfTheProject) {
  using V = std::vector<records::DesiredModule>;
  struct Case {
    const char* name;
    V modules;
    std::string expected;
  };
  const std::string missing = "error: authorized dev-light-watch module assignment missing";
  const std::string malformed = "error: malformed dev-light-watch moduleConfig";
  // The "second malformed" case fixes the order of the checks: the number of assignments is judged
  // before their content. "no moduleConfig" and "null" must end in the same error even though they
  // reach the lookup as different records.
  const Case cases[] = {
      {"none", V{}, missing},
      {"other project only", V{assignment("p2", R"({"workspaceRoot":"/ws"})")}, missing},
      {"other module", V{assignment("p1", R"({"workspaceRoot":"/ws"})", "vesk.file-deliver")}, missing},
      {"two identical",
       V{assignment("p1", R"({"workspaceRoot":"/ws"})"), assignment("p1", R"({"workspaceRoot":"/ws"})")},
       "error: ambiguous dev-light-watch module assignments"},
      {"second malformed", V{assignment("p1", R"({"workspaceRoot":"/ws"})"), assignment("p1", "null")},
       "error: ambiguous dev-light-watch module assignments"},
      {"object", V{assignment("p1", R"({"workspaceRoot":"/ws","validationProfile":{}})")}, "/ws"},
      {"one-string array", V{assignment("p1", R"(["/ws"])")}, "/ws"},
      {"empty array", V{assignment("p1", "[]")}, malformed},
      {"two strings", V{assignment("p1", R"(["/ws","/x"])")}, malformed},
      {"number", V{assignment("p1", R"({"workspaceRoot":5})")}, malformed},
      {"null", V{assignment("p1", "null")}, malformed},
      {"no moduleConfig", V{assignment("p1", "")}, malformed},
      {"repeated member", V{assignment("p1", R"({"workspaceRoot":"/ws","workspaceRoot":"/x"})")}, malformed},
      {"blank", V{assignment("p1", R"({"workspaceRoot":"  "})")}, "error: workspaceRoot is empty"},
      {"trimmed", V{assignment("p1", R"({"workspaceRoot":" \u00a0/ws\t"})")}, "/ws"},
      {"NUL", V{assignment("p1", R"({"workspaceRoot":"/w\u0000s"})")}, "error: workspaceRoot contains NUL"},
      {"tilde", V{assignment("p1", R"({"workspaceRoot":"~"})")}, "/home/dev"},
      {"tilde slash", V{assignment("p1", R"({"workspaceRoot":"~/dev/ws"})")}, "/home/dev/dev/ws"},
      {"tilde name", V{assignment("p1", R"({"workspaceRoot":"~dev"})")}, "/home/dev/~dev"},
      {"relative", V{assignment("p1", R"({"workspaceRoot":"dev/ws"})")}, "/home/dev/dev/ws"},
      // Backslashes and drive letters are plain bytes here.
      {"windows form", V{assignment("p1", R"({"workspaceRoot":"C:\\ws"})")}, "/home/dev/C:\\ws"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(c.modules), c.expected) << c.name;
}

TEST(WorkspaceRoot, HomeIsNeededOnlyForARootThatIsNotAbsolute) {
  const std::vector<records::DesiredModule> absolute{assignment("p1", R"({"workspaceRoot":"/ws"})")};
  const std::vector<records::DesiredModule> relative{assignment("p1", R"({"workspaceRoot":"ws"})")};
  EXPECT_EQ(resolve(absolute, std::nullopt), "/ws");
  // An absent home and an empty one must give the same error, so a caller may pass on an empty
  // value without turning it into `nullopt` first.
  EXPECT_EQ(resolve(relative, std::nullopt), "error: home dir unavailable");
  EXPECT_EQ(resolve(relative, std::string()), "error: home dir unavailable");
  // "rel-home" is present and not empty, so the join goes ahead and yields "rel-home/ws"; the
  // refusal comes from the check on the finished path.
  EXPECT_EQ(resolve(relative, std::string("rel-home")), "error: resolved workspaceRoot is not absolute");
}

TEST(WorkspaceRoot, TheLiveSetIsReadUnderItsLockAndReleasedOnEveryPath) {
  session::DevicePolicyState state;
  state.admitted_modules = {assignment("p1", R"({"workspaceRoot":"/ws"})")};
  session::SharedDevicePolicyState live(std::move(state));
  // One project resolves and the other has no assignment, so both a success and a failure are
  // followed by a write that needs the lock to be free.
  for (const char* project : {"p1", "p2"}) {
    (void)vesk::testing::run_async(resolve_workspace_root(live, project, std::nullopt));
    // A writer gets through at once afterwards.
    vesk::testing::run_async(live.update([](session::DevicePolicyState& s) { s.set_revision += 1; }));
  }
  EXPECT_EQ(vesk::testing::run_async(resolve_workspace_root(live, "p1", std::nullopt))->string(), "/ws");
}

TEST(ProtectedList, VariableEntriesThatAreAbsoluteThenTheProgramFolder) {
  // Quotes keep the semicolon inside "/d/a;b" from splitting it and are then dropped. Splitting
  // doesn't judge the entries, so the relative "work" is still there at this stage.
  EXPECT_EQ(split_path_list(R"(/secure;work;"/d/a;b")"), (std::vector<std::string>{"/secure", "work", "/d/a;b"}));
  ProtectedSources sources{R"(/secure;work;"/d/a;b";;/)", fs::path("/opt/agent/bin/agent")};
  // The relative "work" and the empty entry between the two semicolons drop out here, while "/"
  // stays. The folder of the program, not the program path itself, comes last:
  // "/opt/agent/bin/agent" gives "/opt/agent/bin".
  EXPECT_EQ(protected_list(sources), (std::vector<std::string>{"/secure", "/d/a;b", "/", "/opt/agent/bin"}));
  EXPECT_EQ(protected_list({}), std::vector<std::string>{});
}

TEST(ProtectedRoots, OverlapIsEqualityOrContainmentEitherWay) {
  vesk::testing::TempDir tmp;
  // The canonical form takes links out of the temporary path. Without that, the upper-case
  // spelling below, which may not exist on a case-sensitive disk, could keep a link unresolved and
  // fail to match the real root.
  const fs::path base = fs::canonical(tmp.path());
  const std::string home = (base / "home").string();
  const std::string root = home + "/x/ws";
  fs::create_directories(root);
  struct Case {
    std::string entry;
    bool overlap;
  };
  std::string upper = root;
  // The cast to `unsigned char` is needed because `std::toupper` is undefined for negative values,
  // which a plain `char` can hold for bytes outside ASCII.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {home, true},                 // the root inside the entry
      {upper + "/inner", true},     // the entry inside the root, letter case ignored
      {root, true},                 // itself
      {root + "/", true},           // itself, written with a trailing separator
      {root + "2", false},          // a sibling sharing the prefix
      {home + "/x/./ws/../ws", true},
      {"/", false},                 // an entry "/" overlaps only the root "/"
  };
  for (const Case& c : cases) {
    const Result<void> checked = check_protected_roots(root, ProtectedSources{c.entry, std::nullopt});
    EXPECT_EQ(!checked.ok(), c.overlap) << c.entry;
    if (!checked.ok()) {
      // The message carries the root and the entry as they were written, not the lower-cased,
      // normalised forms that were compared. An entry ending in "/x/./ws/../ws" is reported in
      // exactly that spelling.
      EXPECT_EQ(checked.error().message(), "protected-overlap: " + root + " vs " + c.entry);
    }
  }
}

TEST(ProtectedRoots, TheRootSlashHoldsEveryProtectedFolder) {
  // The rule for "/" isn't symmetric: as a workspace root it contains "/srv/secure" and is
  // refused, whereas as a protected entry it blocks only a root that is "/" itself.
  const Result<void> checked = check_protected_roots("/", ProtectedSources{"/srv/secure", std::nullopt});
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message(), "protected-overlap: / vs /srv/secure");
  EXPECT_FALSE(check_protected_roots("/", ProtectedSources{"/", std::nullopt}).ok());
}

TEST(ProtectedRoots, TheProgramFolderIsProtectedWithoutTheVariable) {
  vesk::testing::TempDir tmp;
  const fs::path bin = fs::canonical(tmp.path()) / "bin";
  fs::create_directories(bin);
  // No `agent` file is created; its path alone is enough for the parent folder `bin` to become
  // protected.
  const ProtectedSources sources{std::nullopt, bin / "agent"};
  EXPECT_FALSE(check_protected_roots(bin, sources).ok());
  EXPECT_FALSE(check_protected_roots(bin / "ws", sources).ok());
  // The parent of `bin` is refused because it contains the protected folder, but its child "ws"
  // beside `bin` is accepted below, as neither of those two holds the other.
  EXPECT_FALSE(check_protected_roots(bin.parent_path(), sources).ok());
  EXPECT_TRUE(check_protected_roots(bin.parent_path() / "ws", sources).ok());
}

TEST(ProtectedRoots, AMissingRootIsComparedThroughItsNearestExistingAncestor) {
  vesk::testing::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "secure");
  fs::create_directory_symlink(base / "secure", base / "link");
  // The root does not exist; its ancestor is a link into the protected folder.
  const fs::path root = base / "link" / "new" / "ws";
  // `link` is the deepest part that exists. It resolves to `secure`, and the missing "new/ws" is
  // put back after it, so both spellings get the same form. Compared as plain text, "link/new/ws"
  // would not appear to lie inside `secure`.
  EXPECT_EQ(comparison_form(root), comparison_form(base / "secure" / "new" / "ws"));
  EXPECT_FALSE(check_protected_roots(root, ProtectedSources{(base / "secure").string(), std::nullopt}).ok());
  EXPECT_TRUE(check_protected_roots(base / "other", ProtectedSources{(base / "secure").string(), std::nullopt}).ok());
}

TEST(ComparisonForm, LowerCasesWithFullUnicodeMapping) {
  // The ".." removes the segment before it even though that folder doesn't exist, and lower-casing
  // reaches beyond ASCII: "ÄÖ" becomes "äö" and "X" becomes "x".
  EXPECT_EQ(comparison_form("/nonexistent-ÄÖ/ŞEHİR/../X"), "/nonexistent-äö/x");
  // Full mapping: a capital I with dot becomes i and a combining dot.
  EXPECT_EQ(comparison_form("/nonexistent/İ"), "/nonexistent/i\u0307");
  // Containment goes by whole segments: "/a" is a text prefix of both paths, but only "/a/b"
  // continues with a separator.
  EXPECT_TRUE(overlaps("/a", "/a/b"));
  EXPECT_FALSE(overlaps("/a", "/ab"));
}

}  // namespace
}  // namespace vesk::dev_light_workspace_deliver
