#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client-core/dev-light/rules/credential_content.h"
#include "client-core/dev-light/rules/protected_roots.h"
#include "client-core/dev-light/rules/secret_paths.h"
#include "tests/support/as_user.h"
#include "tests/support/own_uid.h"
#include "tests/support/temp_dir.h"

namespace vesk::dev_light::rules {
namespace {

namespace fs = std::filesystem;

TEST(SecretPaths, CredentialFilesAndMarkersAreRefusedBySegment) {
  struct Case {
    const char* path;
    std::optional<std::string> reason;
  };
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

TEST(SecretPaths, KeyFoldersLoginKeysAndARepositorysConfigAreRefused) {
  struct Case {
    const char* path;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {".ssh/authorized_keys", "segment `.ssh` is a key folder"},
      {"home/.SSH/known_hosts", "segment `.SSH` is a key folder"},
      {".gnupg/pubring.kbx", "segment `.gnupg` is a key folder"},
      {".ssh", "segment `.ssh` is a key folder"},
      {"keys/authorized_keys", "segment `authorized_keys` is a credential file"},
      {"authorized_keys2", "segment `authorized_keys2` is a credential file"},
      {"id_ed25519_sk", "segment `id_ed25519_sk` is a credential file"},
      {"a/ID_ECDSA_SK", "segment `ID_ECDSA_SK` is a credential file"},
      {"sub/.git/config", "segment `config` is a credential file"},
      {".Git/Config", "segment `Config` is a credential file"},
      {"sub/.git/./config", "segment `config` is a credential file"},
      {"credentials", "segment `credentials` matches a secret marker"},
      {"aws/credentials", "segment `credentials` matches a secret marker"},
      {".aws/credentials", "segment `.aws` is a key folder"},
      {"tokens.md", "segment `tokens.md` matches a secret marker"},
      {"config", std::nullopt},
      {"src/config", std::nullopt},
      {".git/HEAD", std::nullopt},
      {"sub/.git/config.d/x", std::nullopt},
      {"id_ed25519_sk.pub", std::nullopt},
      {"docs/ssh.md", std::nullopt},
      {"a.ssh/x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(is_secret_path(c.path), c.reason) << c.path;
}

// The walk keeps every credential file, key folder and key name out, but
// not the markers: ordinary sources named after tokens or passwords are
// measured, pushed and aligned; only a delivery refuses them.
TEST(SecretPaths, TheWalksListIsTheDeliveryListWithoutTheMarkers) {
  struct Case {
    const char* path;
    std::optional<std::string> walk;  // the delivery list refuses every one of them
  };
  const Case cases[] = {
      {"src/tokenizer.ts", std::nullopt},
      {"src/auth/PasswordReset.tsx", std::nullopt},
      {"lib/credentials-form.js", std::nullopt},
      {"design/secret-sauce.css", std::nullopt},
      {"secret/.env", "segment `.env` is a credential file"},
      {".env.production", "segment `.env.production` is a credential file"},
      {".git-credentials", "segment `.git-credentials` is a credential file"},
      {"credentials", "segment `credentials` is a credential file"},
      {"aws/Credentials", "segment `Credentials` is a credential file"},
      {"x/.VESK-MCP-SECRETS.JSON", "segment `.VESK-MCP-SECRETS.JSON` is a credential file"},
      {"tokens/.ssh/id_rsa", "segment `.ssh` is a key folder"},
      {"keys/authorized_keys2", "segment `authorized_keys2` is a credential file"},
      {"id_ed25519_sk", "segment `id_ed25519_sk` is a credential file"},
      {"passwords/sub/.git/config", "segment `config` is a credential file"},
      {"certs/server.p12", "segment `server.p12` is a credential file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_walk_secret_path(c.path), c.walk) << c.path;
    EXPECT_TRUE(is_secret_path(c.path).has_value()) << c.path;
  }
}

// Well-known credential files by exact name or exact pattern, refused by
// both lists; source files merely named like them keep going.
TEST(SecretPaths, WellKnownCredentialFilesAreRefusedByExactNameOrPattern) {
  for (const char* path :
       {"credentials.json", "config/client_secret_1234-abc.apps.googleusercontent.com.json", "client_secret.json",
        ".vault-token", "secrets.yml", "config/secrets.yaml", "secrets.json", "Secrets.toml", ".cargo/credentials",
        ".cargo/credentials.toml", ".pypirc", "service-account.json",
        "keys/service_account_prod.json", "firebase/serviceAccountKey.json", ".s3cfg", "_netrc", ".my.cnf",
        ".htpasswd", "putty/login.ppk", "credentials.tfrc.json"}) {
    const std::optional<std::string> walk = is_walk_secret_path(path);
    ASSERT_TRUE(walk.has_value()) << path;
    EXPECT_NE(walk->find("is a credential file"), std::string::npos) << *walk;
    EXPECT_TRUE(is_secret_path(path).has_value()) << path;
  }
  for (const char* path : {"src/tokenizer.ts", "src/PasswordReset.tsx", "src/credentials-form.js", "config.json",
                           "src/kube/config", "docker/config.json", "secrets.md", "client_secret.yaml",
                           "service-account.ts", "docs/credentials.md", "my-secrets.json", "src/kube/config.ts"}) {
    EXPECT_EQ(is_walk_secret_path(path), std::nullopt) << path;
  }
}

// The tools' credential folders are key folders like .ssh: nothing in them
// goes, at any depth, and no workspace root lies in one.
TEST(SecretPaths, ToolsCredentialFoldersAreKeyFolders) {
  struct Case {
    const char* path;
    std::optional<std::string> walk;
  };
  const Case cases[] = {
      {".config/gcloud/credentials.db", "segment `gcloud` is a key folder"},
      {"home/.Config/GCloud/x", "segment `GCloud` is a key folder"},
      {".config/gh/hosts.yml", "segment `gh` is a key folder"},
      {".config/rclone/rclone.conf", "segment `rclone` is a key folder"},
      {".azure/msal_token_cache.json", "segment `.azure` is a key folder"},
      {".terraform.d/plugins/x", "segment `.terraform.d` is a key folder"},
      {"ops/.aws/config", "segment `.aws` is a key folder"},
      {".kube/cache/x.json", "segment `.kube` is a key folder"},
      {".config/app/gh/x", std::nullopt},  // gh below another folder than .config
      {"gcloud/notes.md", std::nullopt},
      {"src/gh/hosts.ts", std::nullopt},
      {".config/settings.json", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_walk_secret_path(c.path), c.walk) << c.path;
    EXPECT_EQ(is_walk_secret_folder(c.path), c.walk) << c.path;
  }
}

// Credential files by pattern: infrastructure state, key stores, service
// keys and SSH keys under any name that begins like a default one, but not
// their public halves.
TEST(SecretPaths, CredentialFilesByPattern) {
  struct Case {
    const char* path;
    bool refused;
  };
  const Case cases[] = {
      {"terraform.tfstate", true},        {"env/prod.tfstate.backup", true}, {"AuthKey_ABCDE12345.p8", true},
      {"krb5.keytab", true},              {"vault/wallet.KDBX", true},       {".dev.vars", true},
      {".dev.vars.staging", true},        {"keys/id_rsa_deploy", true},      {"keys/id_ed25519_github", true},
      {"id_rsa.bak", true},               {"id_dsa2", true},                 {"backup/id_ecdsa.old", true},
      {"app-firebase-adminsdk-ab12c-0123456789.json", true},                 {"credentials.db", true},
      {"access_tokens.db", true},         {"accessTokens.json", true},       {"msal_token_cache.json", true},
      {"application_default_credentials.json", true},                        {"rclone.conf", true},
      {"id_rsa.pub", false},              {"keys/id_ed25519_github.pub", false}, {"tfstate.md", false},
      {"src/terraform.ts", false},        {"app.p8.txt", false},             {".dev.varsity", false},
      {"adminsdk.md", false},             {"hosts.yml", false},              {"my_id_rsa_notes.md", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_walk_secret_path(c.path).has_value(), c.refused) << c.path;
    if (c.refused) EXPECT_TRUE(is_secret_path(c.path).has_value()) << c.path;
  }
}

// The operator's patterns: on a file's name without "/", on its whole path
// with one; "*" within a name, "**" across folders; letter case ignored.
TEST(SecretPaths, TheOperatorsPatternsHoldFilesBack) {
  const std::vector<std::string> patterns = parse_secret_patterns(" *.Secret.yaml ,, config/prod/* ,**/vault/**,\tx?y");
  EXPECT_EQ(patterns, (std::vector<std::string>{"*.secret.yaml", "config/prod/*", "**/vault/**", "x?y"}));
  EXPECT_TRUE(parse_secret_patterns(std::nullopt).empty());
  EXPECT_TRUE(parse_secret_patterns(" , ").empty());
  struct Case {
    const char* path;
    std::optional<std::string> walk;
  };
  const Case cases[] = {
      {"deploy/App.SECRET.yaml", "path `deploy/App.SECRET.yaml` matches the secret pattern `*.secret.yaml`"},
      {"config/prod/db.conf", "path `config/prod/db.conf` matches the secret pattern `config/prod/*`"},
      {"a/b/vault/c/d", "path `a/b/vault/c/d` matches the secret pattern `**/vault/**`"},
      {"vault/c", "path `vault/c` matches the secret pattern `**/vault/**`"},  // "**/" may be no folder
      {"x?y", "path `x?y` matches the secret pattern `x?y`"},
      {"config/prod/sub/db.conf", std::nullopt},  // "*" stays within one name
      {"app/config/prod/db.conf", std::nullopt},  // a whole-path pattern starts at the root
      {"deploy/app.yaml", std::nullopt},
      {"xzy", std::nullopt},                      // "?" is itself
      // The built-in list comes first.
      {".env", "segment `.env` is a credential file"},
  };
  for (const Case& c : cases) EXPECT_EQ(is_walk_secret_path(c.path, patterns), c.walk) << c.path;
  EXPECT_EQ(is_walk_secret_path("deploy/app.secret.yaml"), std::nullopt);  // no patterns: none
}

TEST(SecretPaths, APrivateKeyIsToldByItsFirstBytes) {
  struct Case {
    std::string first_bytes;
    bool key;
  };
  const Case cases[] = {
      {"-----BEGIN PRIVATE KEY-----\nMIIE", true},
      {"-----BEGIN RSA PRIVATE KEY-----\n", true},
      {"-----BEGIN EC PRIVATE KEY-----\n", true},
      {"-----BEGIN DSA PRIVATE KEY-----\n", true},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\n", true},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\n", true},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\n", true},
      {"---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\n", true},
      {"PuTTY-User-Key-File-3: ssh-ed25519\n", true},
      {std::string("openssh-key-v1\0\0\0\0", 18), true},
      {"\xEF\xBB\xBF\r\n\t -----BEGIN PRIVATE KEY-----", true},  // byte order mark and white space first
      {"-----BEGIN RSA PRIVATE KEY-----", true},                   // the piece ends with the line
      {"-----BEGIN PUBLIC KEY-----\n", false},
      {"-----BEGIN CERTIFICATE-----\n", false},
      {"-----BEGIN RSA PRIVATE KEY", false},  // no closing dashes on the line
      {"-----BEGIN RSA\nPRIVATE KEY-----", false},
      {"A key starts with -----BEGIN RSA PRIVATE KEY-----\n", false},
      {"const h = \"-----BEGIN PRIVATE KEY-----\";", false},
      {"# PRIVATE KEY\n", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_private_key(c.first_bytes), c.key) << c.first_bytes;
}

// The file rule holds for a file's own name; the folders on its way keep
// their own list (the key folders), so a folder named like a credential
// file, or a virtual environment named .env, is walked.
TEST(SecretPaths, TheWalksFileRuleHoldsForTheFileItselfNotItsFolders) {
  struct Case {
    const char* path;
    std::optional<std::string> file;    // is_walk_secret_path
    std::optional<std::string> folder;  // is_walk_secret_folder
  };
  const Case cases[] = {
      {"src/credentials/LoginForm.tsx", std::nullopt, std::nullopt},
      {".env/lib/site.py", std::nullopt, std::nullopt},
      {"src/credentials", "segment `credentials` is a credential file", std::nullopt},
      {".env", "segment `.env` is a credential file", std::nullopt},
      {"keys/server.pem/readme.md", std::nullopt, std::nullopt},
      {"a/.ssh/notes.txt", "segment `.ssh` is a key folder", "segment `.ssh` is a key folder"},
      {"a/.GnuPG", "segment `.GnuPG` is a key folder", "segment `.GnuPG` is a key folder"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_walk_secret_path(c.path), c.file) << c.path;
    EXPECT_EQ(is_walk_secret_folder(c.path), c.folder) << c.path;
  }
}

TEST(ProtectedList, VariableEntriesThatAreAbsoluteThenTheProgramFolder) {
  EXPECT_EQ(split_path_list(R"(/secure;work;"/d/a;b")"), (std::vector<std::string>{"/secure", "work", "/d/a;b"}));
  ProtectedSources sources{R"(/secure;work;"/d/a;b";;/)", fs::path("/opt/agent/bin/agent")};
  EXPECT_EQ(protected_list(sources), (std::vector<std::string>{"/secure", "/d/a;b", "/", "/opt/agent/bin"}));
  EXPECT_EQ(protected_list({}), std::vector<std::string>{});
}

TEST(ProtectedRoots, OverlapIsEqualityOrContainmentEitherWay) {
  vesk::testing::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  const std::string home = (base / "home").string();
  const std::string root = home + "/x/ws";
  fs::create_directories(root);
  struct Case {
    std::string entry;
    bool overlap;
  };
  std::string upper = root;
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
      EXPECT_EQ(checked.error().message(), "protected-overlap: " + root + " vs " + c.entry);
    }
  }
}

TEST(ProtectedRoots, TheRootSlashHoldsEveryProtectedFolder) {
  const Result<void> checked = check_protected_roots("/", ProtectedSources{"/srv/secure", std::nullopt});
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error().message(), "protected-overlap: / vs /srv/secure");
  EXPECT_FALSE(check_protected_roots("/", ProtectedSources{"/", std::nullopt}).ok());
}

TEST(ProtectedRoots, TheProgramFolderIsProtectedWithoutTheVariable) {
  vesk::testing::TempDir tmp;
  const fs::path bin = fs::canonical(tmp.path()) / "bin";
  fs::create_directories(bin);
  const ProtectedSources sources{std::nullopt, bin / "agent"};
  EXPECT_FALSE(check_protected_roots(bin, sources).ok());
  EXPECT_FALSE(check_protected_roots(bin / "ws", sources).ok());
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
  EXPECT_EQ(comparison_form(root), comparison_form(base / "secure" / "new" / "ws"));
  EXPECT_FALSE(check_protected_roots(root, ProtectedSources{(base / "secure").string(), std::nullopt}).ok());
  EXPECT_TRUE(check_protected_roots(base / "other", ProtectedSources{(base / "secure").string(), std::nullopt}).ok());
}

TEST(ProtectedRoots, ARootInAKeyFolderIsRefusedAsProtected) {
  vesk::testing::TempDir tmp;
  const fs::path home = fs::canonical(tmp.path()) / "home";
  fs::create_directories(home / ".ssh" / "ws");
  fs::create_directories(home / ".GnuPG");
  fs::create_directory_symlink(home / ".ssh", home / "keys");
  tmp.write("home/.docker/config.json", R"({"auths": {}})");
  fs::create_directories(home / "shop" / ".docker" / "php");
  struct Case {
    fs::path root;
    std::optional<fs::path> folder;  // absent: allowed
  };
  const Case cases[] = {
      {home / ".docker", home / ".docker"},  // the container tool's logins
      {home / "shop" / ".docker", std::nullopt},  // a project's container files
      {home / "shop" / ".docker" / "php", std::nullopt},
      {home / ".ssh" / "ws", home / ".ssh"},
      {home / ".ssh", home / ".ssh"},
      {home / ".ssh" / "new" / "ws", home / ".ssh"},  // not there yet
      {home / ".GnuPG" / "ws", home / ".GnuPG"},      // letter case ignored
      {home / "keys" / "ws", home / ".ssh"},          // through a link
      {home / ".config" / "gcloud" / "ws", home / ".config" / "gcloud"},  // a tool's folder, two deep
      {home / ".config" / "ws", std::nullopt},
      {home, std::nullopt},                           // holding one: its paths are refused instead
      {home / "ssh", std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<void> checked = check_protected_roots(c.root, ProtectedSources{});
    if (!c.folder) {
      EXPECT_TRUE(checked.ok()) << c.root << ": " << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked.ok()) << c.root;
    EXPECT_TRUE(checked.error().is(RulesErrc::ProtectedOverlap));
    EXPECT_EQ(checked.error().message(), "protected-overlap: " + c.root.string() + " vs " + c.folder->string());
  }
}

// A root is judged by the folder a descriptor holds, wherever the name it
// was opened by leads now; the message keeps the configured name.
TEST(ProtectedRoots, AnOpenedRootIsJudgedByTheFolderItHolds) {
  vesk::testing::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "secure" / "inner");
  fs::create_directories(base / "home" / ".ssh");
  fs::create_directories(base / "plain" / "ws");
  fs::create_directory_symlink(base / "secure", base / "to-secure");
  fs::create_directory_symlink(base / "secure" / "inner", base / "to-inner");
  fs::create_directory_symlink(base / "home" / ".ssh", base / "to-keys");
  fs::create_directory_symlink(base / "plain" / "ws", base / "to-plain");
  const std::string secure = (base / "secure").string();
  struct Case {
    const char* root;
    std::optional<std::string> entries;  // the variable
    std::optional<std::string> entry;    // named in the refusal; absent: allowed
  };
  const Case cases[] = {
      {"to-secure", secure, secure},
      {"to-inner", secure, secure},                             // inside the entry
      {"plain", (base / "plain" / "ws").string(), (base / "plain" / "ws").string()},  // holding the entry
      {"to-keys", std::nullopt, (base / "home" / ".ssh").string()},  // a key folder, by its own name
      {"to-plain", secure, std::nullopt},
      {"to-plain", std::string("/"), std::nullopt},  // "/" holds only itself
  };
  for (const Case& c : cases) {
    const fs::path root = base / c.root;
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << root;
    const Result<void> checked = check_protected_root_fd(fd, root, ProtectedSources{c.entries, std::nullopt});
    ::close(fd);
    if (!c.entry) {
      EXPECT_TRUE(checked.ok()) << c.root << ": " << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked.ok()) << c.root;
    EXPECT_TRUE(checked.error().is(RulesErrc::ProtectedOverlap));
    EXPECT_EQ(checked.error().message(), "protected-overlap: " + root.string() + " vs " + *c.entry);
  }
}

// Another name for a protected folder that no link resolution shows (a bind
// mount) has that folder's identity. Mounting needs a mount namespace of its
// own, so the check runs in a child that makes one; the test is skipped
// where the system grants none.
TEST(ProtectedRoots, AnOpenedRootIsJudgedByItsIdentityToo) {
  vesk::testing::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  const fs::path secure = base / "secure";
  const fs::path root = base / "ws";
  fs::create_directories(secure);
  fs::create_directories(root);
  const ProtectedSources sources{secure.string(), std::nullopt};
  constexpr int kNoNamespace = 77;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(secure.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(kNoNamespace);
    }
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    const bool passes_by_name = check_protected_roots(root, sources).ok();
    const bool refused = !check_protected_root_fd(fd, root, sources).ok();
    ::_exit(passes_by_name && refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no mount namespace for an unprivileged user here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Following a bind mount to its source takes a right an ordinary user
// lacks: the start asks once and says so.
TEST(ProtectedRoots, FollowingAMountToItsSourceNeedsTheRightToOpenByHandle) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root holds the right, and can give it up";
  vesk::testing::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const int folder = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  EXPECT_TRUE(can_follow_mount_sources(folder).ok());
  const uid_t kStranger = vesk::testing::own_test_uid(0);
  const bool refused_without = vesk::testing::run_as_user(kStranger, kStranger, [folder] {
    auto followed = can_follow_mount_sources(folder);
    return !followed.ok() && followed.error().is(RulesErrc::MountSourcesHidden) &&
           followed.error().message() == "Operation not permitted";
  });
  ::close(folder);
  EXPECT_TRUE(refused_without);
}

TEST(ComparisonForm, LowerCasesWithFullUnicodeMapping) {
  EXPECT_EQ(comparison_form("/nonexistent-ÄÖ/ŞEHİR/../X"), "/nonexistent-äö/x");
  // Full mapping: a capital I with dot becomes i and a combining dot.
  EXPECT_EQ(comparison_form("/nonexistent/İ"), "/nonexistent/i\u0307");
  EXPECT_TRUE(overlaps("/a", "/a/b"));
  EXPECT_FALSE(overlaps("/a", "/ab"));
}

}  // namespace
}  // namespace vesk::dev_light::rules
