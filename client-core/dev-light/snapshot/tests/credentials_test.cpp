// What a push's walk holds back as a credential: by the folder it lies in,
// by its name, by the operator's patterns and by its first bytes, whatever
// it is called; sources merely named after credentials still go.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client-core/dev-light/rules/secret_paths.h"
#include "client-core/dev-light/snapshot/manifest_hash.h"
#include "client-core/dev-light/snapshot/snapshot.h"
#include "tests/support/temp_dir.h"

namespace vesk::dev_light::snapshot {
namespace {

constexpr std::string_view kOpensshKey =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "-----END OPENSSH PRIVATE KEY-----\n";

struct Case {
  std::string path;
  std::string content;
  bool held_back;
};

std::vector<std::string> paths_of(const WorkspaceSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& f : s.files) out.push_back(f.path);
  return out;
}

TEST(CredentialWalk, CredentialsByFolderNamePatternAndContentAreHeldBackAndSourcesGo) {
  const std::vector<Case> cases = {
      // The tools' credential files, by their folders and names.
      {"infra/terraform.tfstate", "{}", true},
      {"infra/terraform.tfstate.backup", "{}", true},
      {".config/gcloud/application_default_credentials.json", "{}", true},
      {".config/gcloud/credentials.db", "x", true},
      {".config/gcloud/access_tokens.db", "x", true},
      {"credentials.db", "x", true},
      {"access_tokens.db", "x", true},
      {".azure/accessTokens.json", "[]", true},
      {".azure/msal_token_cache.json", "{}", true},
      {".config/gh/hosts.yml", "github.com:", true},
      {".config/rclone/rclone.conf", "[remote]", true},
      {"home/.terraform.d/credentials.tfrc.json", "{}", true},
      {".aws/config", "[default]", true},
      {"ops/.kube/prod.yaml", "apiVersion: v1", true},
      {".docker/config.json", "{}", true},
      {"keys/id_rsa_deploy", "x", true},
      {"keys/id_ed25519_github", "x", true},
      {"id_rsa.bak", "x", true},
      {"AuthKey_ABCDE12345.p8", "x", true},
      {"krb5.keytab", "x", true},
      {"myapp-firebase-adminsdk-x1y2z-0123456789.json", "{}", true},
      {".dev.vars", "TOKEN=x", true},
      {"wallet.kdbx", "x", true},
      // The operator's patterns, on a name and on a whole path.
      {"deploy/app.secret.yaml", "x", true},
      {"config/prod/db.conf", "x", true},
      // A private key under an innocent name, in each of its forms.
      {"notes/deploy", std::string(kOpensshKey), true},
      {"a/rsa.txt", "-----BEGIN RSA PRIVATE KEY-----\nMIIEow==\n-----END RSA PRIVATE KEY-----\n", true},
      {"a/ec", "-----BEGIN EC PRIVATE KEY-----\nMHcC\n", true},
      {"a/pkcs8", "\xEF\xBB\xBF\n  -----BEGIN PRIVATE KEY-----\r\nMIIE\r\n", true},
      {"a/enc", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIF\n", true},
      {"a/binary", std::string("openssh-key-v1\0\0\0\0\x04none", 23), true},
      // Sources and public halves go, and so do files that only mention a key.
      {"src/tokenizer.ts", "export const t = 1;", false},
      {"src/credentials/LoginForm.tsx", "<form/>", false},
      {"id_rsa.pub", "ssh-ed25519 AAAA", false},
      {"keys/id_ed25519_github.pub", "ssh-ed25519 AAAA", false},
      {"inventory/hosts.yml", "all:", false},
      {".config/app/settings.json", "{}", false},
      {"src/terraform.ts", "x", false},
      {"docs/keys.md", "A deploy key starts with -----BEGIN OPENSSH PRIVATE KEY----- and ends with its END line.\n",
       false},
      {"src/pem.ts", "const header = \"-----BEGIN PRIVATE KEY-----\";\n", false},
      {"certs/ca.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n", false},
      {"keys/signing.pub.txt", "-----BEGIN PUBLIC KEY-----\nMIIB\n", false},
      {"deploy/app.yaml", "x", false},
      {"config/dev/db.conf", "x", false},
  };
  vesk::testing::TempDir dir;
  for (const Case& c : cases) dir.write(c.path, c.content);
  base::PathLimits limits;
  limits.secret_patterns = rules::parse_secret_patterns(" *.Secret.yaml , ,config/prod/*");

  const WorkspaceSnapshot s = snapshot_workspace(dir.path(), limits);
  ASSERT_EQ(s.error, std::nullopt) << *s.error;
  const std::vector<std::string> walked = paths_of(s);
  for (const Case& c : cases) {
    const bool found = std::find(walked.begin(), walked.end(), c.path) != walked.end();
    EXPECT_EQ(found, !c.held_back) << c.path;
  }
  // Nothing held back is offered as a blob source either.
  for (const auto& [hash, path] : s.blob_sources) {
    EXPECT_NE(std::find(walked.begin(), walked.end(), path), walked.end()) << path;
  }
}

// A file held back by the operator's pattern is one the push cannot see: a
// base holding it does not make it look deleted.
TEST(CredentialWalk, AFileHeldBackByPatternIsNeverATombstone) {
  base::PathLimits limits;
  limits.secret_patterns = rules::parse_secret_patterns("*.secret.yaml");
  const base::SnapshotManifest base{"h", {{"deploy/app.secret.yaml", std::string(64, 'a'), 1},
                                          {"deploy/app.yaml", std::string(64, 'b'), 1}}};
  EXPECT_FALSE(is_measured_path("deploy/app.secret.yaml", limits));
  EXPECT_EQ(composed_manifest_hash({}, base, limits).tombstones, (std::vector<std::string>{"deploy/app.yaml"}));
  EXPECT_EQ(composed_manifest_hash({}, base).tombstones,
            (std::vector<std::string>{"deploy/app.secret.yaml", "deploy/app.yaml"}));
}

}  // namespace
}  // namespace vesk::dev_light::snapshot
