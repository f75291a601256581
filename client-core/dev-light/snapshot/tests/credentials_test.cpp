// What a push's walk holds back as a credential: by the folder it lies in,
// by its name, by the operator's patterns and by its first bytes, whatever
// it is called; sources merely named after credentials still go.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/text/base64.h"
#include "client-core/dev-light/rules/credential_content.h"
#include "client-core/dev-light/rules/secret_paths.h"
#include "client-core/dev-light/snapshot/manifest_hash.h"
#include "client-core/dev-light/snapshot/snapshot.h"
#include "client-core/dev-light/snapshot/tests/snapshot_paths.h"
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

// Writes every case into a fresh workspace, walks it, and checks that just
// the cases marked held back are missing from what the walk measured, and
// that nothing held back is offered as a blob source either.
void expect_walk_holds_back(const std::vector<Case>& cases, const base::PathLimits& limits = {}) {
  vesk::testing::TempDir dir;
  for (const Case& c : cases) dir.write(c.path, c.content);
  const WorkspaceSnapshot s = snapshot_workspace(dir.path(), limits);
  ASSERT_EQ(s.error, std::nullopt) << *s.error;
  const std::vector<std::string> walked = paths_of(s);
  for (const Case& c : cases) {
    const bool found = std::find(walked.begin(), walked.end(), c.path) != walked.end();
    EXPECT_EQ(found, !c.held_back) << c.path;
  }
  for (const auto& [hash, path] : s.blob_sources) {
    EXPECT_NE(std::find(walked.begin(), walked.end(), path), walked.end()) << path;
  }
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
  base::PathLimits limits;
  limits.secret_patterns = rules::parse_secret_patterns(" *.Secret.yaml , ,config/prod/*");
  expect_walk_holds_back(cases, limits);
}

// Credentials in the forms developers keep them: a cloud service account's
// key under its console's download name, a cluster's access files, a key
// after a comment line, key copies, the package managers' and tools'
// logins, an inline VPN key, environment files under any name; and the
// container tool's login folder, held back whole; key stores and
// environment files by name, a certificate alone and an environment
// template included. What merely looks like them goes: sources, a
// project's own container files, public halves, settings without a login.
TEST(CredentialWalk, CredentialsInTheFormsDevelopersKeepThemAreHeldBackAndLookalikesGo) {
  const std::string service_account =
      R"({"type": "service_account", "project_id": "shop-123", "private_key_id": "0a1b",)"
      R"( "private_key": "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n-----END PRIVATE KEY-----\n",)"
      R"( "client_email": "ci@shop-123.iam.gserviceaccount.com"})";
  const std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIE\n-----END CERTIFICATE-----\n";
  const std::string rsa_key = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n-----END RSA PRIVATE KEY-----\n";
  const std::vector<Case> cases = {
      {"shop-123-0a1b2c3d4e5f.json", service_account, true},
      {"config/oauth.json", R"({"installed": {"client_id": "1.apps", "client_secret": "GOCSPX-x"}})", true},
      {"kubeconfig", "apiVersion: v1\nkind: Config\n", true},
      {"cluster/admin.conf", "users:\n- name: admin\n  user:\n    client-key-data: LS0tLS1CRUdJTg==\n", true},
      {"kube/admin.conf", "apiVersion: v1\n", true},
      {"ops/prod-cluster.yaml", "users:\n- user:\n    client-key-data: LS0t\n", true},
      {"ci/deploy_key", "# the CI's deploy key\n" + std::string(kOpensshKey), true},
      {"notes/keys.txt", std::string(2000, '#') + "\n" + rsa_key, true},
      {"backup/server.pem.bak", certificate + rsa_key, true},
      {"certs/server.pem", certificate + rsa_key, true},
      {"release/signing.asc.txt", "notes\n-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQdG\n", true},
      {"putty/session", "PuTTY-User-Key-File-3: ssh-ed25519\n", true},
      {"token.json", R"({"token": "ya29.x", "refresh_token": "1//x"})", true},
      {".yarnrc.yml", "nodeLinker: node-modules\nnpmAuthToken: npm_abc123\n", true},
      {".npmrc", "registry=https://registry.npmjs.org/\n//registry.npmjs.org/:_authToken=npm_abc123\n", true},
      {"auth.json", R"({"http-basic": {"repo.example.com": {"username": "u", "password": "p"}}})", true},
      {".terraformrc", "credentials \"app.terraform.io\" { token = \"x\" }\n", true},
      {"vpn/office.ovpn", "client\nremote vpn.example.com\n<key>\n-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIF\n</key>\n",
       true},
      {"vpn/site.conf", "<tls-crypt>\n#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\n",
       true},
      {"production.env", "DB_PASSWORD=x\n", true},
      {"deploy/.env.staging", "DB_PASSWORD=x\n", true},
      {"server.key.bak", "x", true},
      {"store.p12.old", "x", true},
      {"cert.pfx", "x", true},
      {"release.jks", "x", true},
      {"app.keystore.bak", "x", true},
      {"home/.docker/config.json", R"({"auths": {}})", true},
      {"home/.docker/buildx/instances/x", "{}", true},  // the login folder, held back whole
      {"src/tokenizer.ts", "export const tokenize = (s: string) => s.split(' ');\n", false},
      {".docker/php/Dockerfile", "FROM php:8.3-fpm\n", false},
      {".docker/nginx/default.conf", "server {}\n", false},
      {"id_rsa.pub", "ssh-rsa AAAAB3Nza dev@box\n", false},
      {"certs/ca.pem", certificate, true},  // by its ending, whatever it holds
      {".env.example", "DB_PASSWORD=\n", true},
      {".env.sample", "DB_PASSWORD=\n", true},
      {".env.template", "DB_PASSWORD=\n", true},
      {"web/.yarnrc.yml", "nodeLinker: node-modules\n", false},
      {"web/.npmrc", "registry=https://registry.npmjs.org/\nsave-exact=true\n", false},
      {"ios/Info.plist", "<dict>\n<key>CFBundleName</key>\n<string>Shop</string>\n</dict>\n", false},
      {"package.json", R"({"name": "shop", "type": "module"})", false},
      {"src/keys.ts", "// a key starts with:\nconst begin = '-----BEGIN PRIVATE KEY-----';\n", false},
      {"src/environment.ts", "export const env = {};\n", false},
  };
  expect_walk_holds_back(cases);
  // A delivery, which refuses by name, never writes the named ones either.
  for (const char* named : {"kubeconfig", "kube/admin.conf", "token.json", "auth.json", ".terraformrc", ".npmrc",
                            ".yarnrc.yml", "server.pem", "server.key.bak", "production.env", ".docker/config.json"}) {
    EXPECT_TRUE(rules::is_secret_path(named).has_value()) << named;
  }
  for (const char* allowed : {".docker/php/Dockerfile", "id_rsa.pub", ".env.example", "src/app.ts"}) {
    EXPECT_EQ(rules::is_secret_path(allowed), std::nullopt) << allowed;
  }
}

// Credentials inside files of other kinds, under any name: a cluster access
// file by what its users hold (a bearer token, a password, an identity
// provider's secret), a cluster Secret holding a key in base64, a key
// pasted into a notebook (each line a JSON string), a cloud command line's
// secret access key with its value, an .envrc exporting a secret. What only
// looks like them goes: a public key, a source about secrets, an .envrc
// with no secret value of its own, a cluster file whose user runs a helper,
// a Secret of a certificate alone, a notebook that only names an armour
// line.
TEST(CredentialWalk, CredentialsInsideFilesOfOtherKindsAreHeldBackAndTheirLookalikesGo) {
  const std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIE\n-----END CERTIFICATE-----\n";
  const std::string rsa_key =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAx4Tq9Lm2\n-----END RSA PRIVATE KEY-----\n";
  const std::string cluster =
      "apiVersion: v1\nkind: Config\nclusters:\n- cluster:\n    certificate-authority-data: " +
      text::encode_base64(certificate) +
      "\n    server: https://10.0.0.1:6443\n  name: shop\ncontexts:\n- context:\n    cluster: shop\n    user: ci\n"
      "  name: shop\ncurrent-context: shop\nusers:\n- name: ci\n  user:\n";
  const std::string tls_secret = "apiVersion: v1\nkind: Secret\nmetadata:\n  name: shop-tls\ntype: kubernetes.io/tls\n"
                                 "data:\n  tls.crt: " +
                                 text::encode_base64(certificate) + "\n";
  // A notebook with one code cell whose lines are the JSON strings given.
  const auto notebook = [](std::string_view lines) {
    return R"({"cells": [{"cell_type": "code", "execution_count": 1, "metadata": {}, "outputs": [],)"
           "\n   \"source\": [\n" +
           std::string(lines) + "\n   ]\n  }\n ],\n \"nbformat\": 4\n}\n";
  };
  const std::string aws_secret = "kT8vQ2mXo1/Lr5ZbN7yHc3+WdPf6JsE9gUaR0tVi";
  const std::vector<Case> cases = {
      {"deploy/cluster.yaml", cluster + "    token: eyJhbGciOiJSUzI1NiIsImtpZCI6IjEifQ.eyJzdWIiOiJjaSJ9.c2ln\n", true},
      {"deploy/oidc.yml",
       cluster + "    auth-provider:\n      name: oidc\n      config:\n        client-id: shop\n"
                 "        client-secret: 8c1f0e2d4b\n        id-token: eyJhbGciOiJSUzI1NiJ9.e30.c2ln\n",
       true},
      {"deploy/basic.json",
       R"({"apiVersion": "v1", "kind": "Config", "clusters": [], "users": [{"name": "admin", "user": )"
       R"({"username": "admin", "password": "s3cr3t-Pa55"}}]})",
       true},
      {"k8s/tls-secret.yaml", tls_secret + "  tls.key: " + text::encode_base64(rsa_key) + "\n", true},
      {"notebooks/setup.ipynb",
       notebook(R"(    "deploy_key = \"\"\"\n",
    "-----BEGIN RSA PRIVATE KEY-----\n",
    "MIIEowIBAAKCAQEAx4Tq9Lm2bQ7yZpV0XkR8\n",
    "-----END RSA PRIVATE KEY-----\n",
    "\"\"\"\n")"),
       true},
      {"notebooks/ssh.ipynb",
       notebook(R"(    "key = '''-----BEGIN OPENSSH PRIVATE KEY-----\n",
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n",
    "-----END OPENSSH PRIVATE KEY-----'''\n")"),
       true},
      {"ops/profile.ini",
       "[default]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = " + aws_secret +
           "\nregion = eu-south-1\n",
       true},
      {"config/boto.json",
       R"({"aws_access_key_id": "AKIAIOSFODNN7EXAMPLE", "aws_secret_access_key": ")" + aws_secret + "\"}", true},
      // The cloud command line's own output of a key or a session.
      {"creds/assumed.json",
       R"({"Credentials": {"AccessKeyId": "ASIAIOSFODNN7EXAMPLE", "SecretAccessKey": ")" + aws_secret +
           R"(", "SessionToken": "FwoGZXIvYXdzEBY"}})",
       true},
      {"creds/ci-key.yaml",
       "AccessKey:\n  AccessKeyId: AKIAIOSFODNN7EXAMPLE\n  SecretAccessKey: " + aws_secret +
           "\n  Status: Active\n  UserName: ci\n",
       true},
      // A package registry's token and a container tool's logins, under
      // any name.
      {"scripts/npmrc-ci", "registry=https://npm.example.com/\n//npm.example.com/:_authToken=npm_AbC123dEf\n", true},
      {"ci/npm-login", "always-auth=true\n_auth = dXNlcjpwYXNz\n", true},
      {"ci/npm-basic", "//npm.example.com/:username=ci\n//npm.example.com/:_password=cGFzcw==\n", true},
      {"deploy/docker-config.json", R"({"auths": {"registry.example.com": {"auth": "dXNlcjpwYXNz"}}})", true},
      {"deploy/registry.json",
       "{\n  \"credsStore\": \"\",\n  \"auths\": {\n    \"https://index.docker.io/v1/\": {},\n"
       "    \"ghcr.io\": {\n      \"identitytoken\": \"eyJhbGciOiJSUzI1NiJ9.e30.c2ln\"\n    }\n  }\n}\n",
       true},
      {"ci/npmrc-template", "//npm.example.com/:_authToken=${NPM_TOKEN}\n_auth=\n", false},
      {"src/client.js", "this._auth = token;\nconst _password = read();\nopts._authToken=value;\n", false},
      {"deploy/docker-empty.json", R"({"auths": {"registry.example.com": {}, "ghcr.io": {"auth": ""}}})", false},
      {"deploy/compose.json", R"({"services": {"web": {"auth": "basic"}}, "auths": []})", false},
      {"svc/api/.envrc", "use nix\nexport AWS_SECRET_ACCESS_KEY=" + aws_secret + "\n", true},
      {"svc/pay/.envrc", "export STRIPE_API_KEY='sk_test_4eC39HqLyjWDarjtT1zdp7dc'\n", true},
      {"svc/ci/.envrc", "layout node\nGH_TOKEN=ghp_x1\n", true},
      {"id_ed25519.pub", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl dev@shop\n",
       false},
      {"src/secrets_manager.ts",
       "import { SecretsManagerClient, GetSecretValueCommand } from \"@aws-sdk/client-secrets-manager\";\n\n"
       "// Credentials come from the environment: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY.\n"
       "const client = new SecretsManagerClient({\n  region: process.env.AWS_REGION,\n  credentials: {\n"
       "    accessKeyId: process.env.AWS_ACCESS_KEY_ID!,\n    secretAccessKey: process.env.AWS_SECRET_ACCESS_KEY!,\n"
       "  },\n});\n\nexport async function readSecret(name: string): Promise<string> {\n"
       "  const out = await client.send(new GetSecretValueCommand({ SecretId: name }));\n"
       "  return out.SecretString ?? \"\";\n}\n",
       false},
      {"tools/upload.py",
       "s3 = boto3.client(\"s3\", aws_access_key_id=os.environ[\"AWS_ACCESS_KEY_ID\"],\n"
       "                  aws_secret_access_key=os.environ[\"AWS_SECRET_ACCESS_KEY\"])\n",
       false},
      {"docs/aws.md", "Put `aws_secret_access_key` in ~/.aws/credentials; never commit it.\n", false},
      {"infra/stack.yaml",
       "Outputs:\n  Secret:\n    Value: !GetAtt ShopKey.SecretAccessKey\n  Pair:\n"
       "    Value: !Join [\":\", [!Ref ShopKey, !GetAtt [ShopKey, SecretAccessKey]]]\n",
       false},
      {".envrc",
       "use nix\nexport AWS_PROFILE=shop-dev\nexport GITHUB_TOKEN=$(gh auth token)\nexport DB_PASSWORD=\n"
       "export TOKENIZERS_PARALLELISM=false\ndotenv_if_exists\nlayout python3\n",
       false},
      {"deploy/eks.yaml",
       cluster + "    exec:\n      apiVersion: client.authentication.k8s.io/v1beta1\n      command: aws\n"
                 "      args: [\"eks\", \"get-token\", \"--cluster-name\", \"shop\"]\n",
       false},
      {"k8s/ca-secret.yaml", tls_secret, false},
      {"notebooks/plot.ipynb",
       notebook(R"(    "import matplotlib.pyplot as plt\n",
    "header = '-----BEGIN RSA PRIVATE KEY-----'\n",
    "plt.plot([1, 2, 3])\n")"),
       false},
  };
  expect_walk_holds_back(cases);
}

// The walk's names hold whatever the files hold: key and certificate stores
// by their endings in any letter case, and every environment file,
// templates included, are left out, so an alignment never writes them
// either (is_secret_file); an .envrc, a file named env, a name that only
// begins like a key store and a folder named .env are read like any other.
TEST(CredentialWalk, KeyStoresAndEnvironmentFilesAreLeftOutByNameWhateverTheyHold) {
  const std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIE\n-----END CERTIFICATE-----\n";
  const std::vector<Case> cases = {
      {"certs/site.pem", certificate, true},
      {"Server.PEM", "x", true},
      {"tls/site.key", "not a key at all", true},
      {"a/b/cert.p12", "x", true},
      {"store.PFX", "x", true},
      {".env.example", "DB_PASSWORD=\n", true},
      {"app/.env.sample", "DB_PASSWORD=\n", true},
      {".env.template", "DB_PASSWORD=\n", true},
      {".Env", "", true},
      {"web/.env.local", "X=1\n", true},
      {".envrc", "use nix\n", false},
      {"env", "x", false},
      {"key.pem.txt", "x", false},
      {".env/lib/site.py", "x", false},
  };
  expect_walk_holds_back(cases);
  for (const Case& c : cases) EXPECT_EQ(is_secret_file(c.path), c.held_back) << c.path;
}

// The same credentials one step aside: a key kept inside a string with its
// line ends written as "\n" (a JSON settings file, a script's constant), a
// file an editor or a shell saved as UTF-16, Windows line ends, names in
// capitals, and copies of environment files kept aside. A source that only
// names the armour line, and a certificate in a string, still go.
TEST(CredentialWalk, CredentialsOneStepAsideAreHeldBackToo) {
  const auto utf16le = [](std::string_view text) {
    std::string out = "\xFF\xFE";
    for (char c : text) {
      out += c;
      out += '\0';
    }
    return out;
  };
  const auto utf16be = [](std::string_view text) {
    std::string out = "\xFE\xFF";
    for (char c : text) {
      out += '\0';
      out += c;
    }
    return out;
  };
  const std::string rsa_key = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAx4Tq\n-----END RSA PRIVATE KEY-----\n";
  const std::string service_account =
      R"({"type": "service_account", "private_key": "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n-----END PRIVATE KEY-----\n"})";
  const std::vector<Case> cases = {
      {"config/github-app.json",
       R"({"app_id": 12, "private_key": "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAx4Tq9Lm2\n-----END RSA PRIVATE KEY-----\n"})",
       true},
      {"src/signing.js", "export const key = '-----BEGIN PRIVATE KEY-----\\r\\nMIIEvQIBADANBgkqhkiG9w0B\\r\\n';\n", true},
      {"keys/deploy.txt", utf16le(rsa_key), true},
      {"keys/deploy-be.txt", utf16be(rsa_key), true},
      {"keys/shop-sa.json", utf16le(service_account), true},
      {"notes/key-crlf.txt", "# deploy\r\n-----BEGIN OPENSSH PRIVATE KEY-----\r\nb3BlbnNzaC1rZXktdjE\r\n", true},
      {"PROD.ENV", "DB_PASSWORD=x\n", true},
      {"deploy/.Env.Local", "DB_PASSWORD=x\n", true},
      {"prod.env.bak", "DB_PASSWORD=x\n", true},
      {"deploy/production.env.old", "DB_PASSWORD=x\n", true},
      {".env.bak", "DB_PASSWORD=x\n", true},
      {"src/pem.ts", "const header = \"-----BEGIN RSA PRIVATE KEY-----\\n\";\n", false},
      {"src/ca.ts", "export const ca = '-----BEGIN CERTIFICATE-----\\nMIIDdzCCAl+gAwIBAgIE\\n';\n", false},
      {"docs/readme-utf16.txt", utf16le("Shop notes\r\n"), false},
  };
  expect_walk_holds_back(cases);
  for (const char* named : {"prod.env.bak", "deploy/production.env.old", "PROD.ENV"}) {
    EXPECT_TRUE(rules::is_secret_path(named).has_value()) << named;
  }
}

// What the walk's rules judge by grammar, in a workspace: a login in a
// service's address or a token as an address's user, a key in Base64
// without its armour, a machine login whose password begins like a
// reference, an infrastructure tool's state and a code host tool's token
// under other names, held back; sources that build an address from a
// format string, settings that only name secrets, a line of prose and a
// document's example key, pushed.
TEST(CredentialWalk, CredentialsAreToldByGrammarAndWhatOnlyNamesThemGoes) {
  const std::vector<Case> cases = {
      {"config/db.yaml", "database:\n  url: postgres://shop:Xk9-m2Qv@db.example.com:5432/shop\n", true},
      {"scripts/mirror.sh", "git push https://ghp_16C7e42F292c6912E7710c838347Ae178B4a@github.com/acme/app.git\n", true},
      {"config/signing.yaml",
       "signing:\n  key: MHcCAQEEIMUbF7JQSTBZPUtSl2L/y7azy1EfvrjXjcHBhevhouALoAoGCCqGSM49AwEHoUQDQgAE2ndl85Wf3MOkuQ8S"
       "HccYRdTV7pnbYGACNc0HzAf+JLgEs9O/pK/SjqCOKUU+CmpHwfFJ5r2dIjzN2DfTuj/wcg==\n",
       true},
      {"notes/machines.txt", "machine api.example.com login ci password $up3r-S3cret!\n", true},
      {"infra/prod-state.json", R"({"version": 4, "terraform_version": "1.7.5", "serial": 3, "lineage": "5c1f"})", true},
      {"ops/gh-hosts.yml", "github.com:\n    oauth_token: gho_16C7e42F292c6912E7710c838347Ae178B4a\n", true},
      {"src/remote.py", "remote = f\"https://{user}:{token}@github.com/{repo}.git\"\n", false},
      {"src/db.rs", "let url = format!(\"postgres://{}:{}@{}/shop\", user, password, host);\n", false},
      {"config/policy.conf", "SECRET_NAME=prod-db-credentials\nPASSWORD_MIN_LENGTH=12\n", false},
      {"docs/ideas.md", "machine learning login screen password field validation for the kiosk\n", false},
      {"docs/aws.md", "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n", false},
  };
  expect_walk_holds_back(cases);
}

// A key block is held back wherever it stands: one cut by the end of the
// first 64 KiB (its armour line or the body after it), one past them, one
// cut by the end of one of the walk's 256 KiB reads, one past 1 MiB; a file
// as large without one goes.
TEST(CredentialWalk, AKeyBlockIsHeldBackWhereverItStandsInTheFile) {
  const std::string key = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAx4Tq9Lm2\n-----END RSA PRIVATE KEY-----\n";
  const std::string embedded = R"("key": "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAx4Tq9Lm2\n")";
  vesk::testing::TempDir dir;
  for (std::size_t before_end : {std::size_t{1}, std::size_t{12}, std::size_t{31}, std::size_t{40}}) {
    dir.write("notes/cut-" + std::to_string(before_end) + ".txt",
              std::string(rules::kCredentialHeadBytes - before_end - 1, '#') + "\n" + key);
    dir.write("config/cut-" + std::to_string(before_end) + ".json",
              std::string(rules::kCredentialHeadBytes - before_end, ' ') + embedded);
    dir.write("notes/read-cut-" + std::to_string(before_end) + ".txt",
              std::string(256 * 1024 - before_end - 1, '#') + "\n" + key + std::string(1000, '#'));
  }
  dir.write("notes/beyond.txt", std::string(rules::kCredentialHeadBytes + 1024, '#') + "\n" + key);
  dir.write("notes/far.txt", std::string(3 * 1024 * 1024, '#') + "\n" + key);
  dir.write("notes/plain.txt", std::string(3 * 1024 * 1024, '#') + "\nno key here\n");
  const WorkspaceSnapshot s = snapshot_workspace(dir.path());
  ASSERT_EQ(s.error, std::nullopt) << *s.error;
  EXPECT_EQ(paths_of(s), (std::vector<std::string>{"notes/plain.txt"}));
}

// A notebook as its editor saves it: each cell's lines as JSON strings, and
// each plot as a PNG in Base64 (tens of KB).
std::string plot_output(std::size_t png_bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::string png = "\x89PNG\r\n\x1a\n";
  while (png.size() < png_bytes) png += static_cast<char>(random());
  return R"({"data": {"image/png": ")" + text::encode_base64(png) +
         R"(\n", "text/plain": ["<Figure size 640x480 with 1 Axes>"]}, "metadata": {}, "output_type": "display_data"})";
}

std::string code_cell(std::string_view source_lines, std::string_view outputs = "") {
  return R"(  {"cell_type": "code", "execution_count": 1, "metadata": {}, "outputs": [)" + std::string(outputs) +
         "],\n   \"source\": [\n" + std::string(source_lines) + "\n   ]\n  }";
}

std::string notebook(const std::vector<std::string>& cells) {
  std::string out = "{\n \"cells\": [\n";
  for (std::size_t i = 0; i < cells.size(); ++i) out += (i == 0 ? "" : ",\n") + cells[i];
  return out + "\n ],\n \"metadata\": {},\n \"nbformat\": 4,\n \"nbformat_minor\": 5\n}\n";
}

// Lines of ordinary text before what a test puts past the first 64 KiB.
std::string lines_of(std::string_view line, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += line;
  return out;
}

// The credentials of the five common forms where the first 64 KiB do not
// reach: a key pasted into a notebook cell after two plots (and after
// twenty), a cluster access file of many clusters whose user holds a token,
// a cluster Secret holding a key in Base64 after other manifests, a cloud
// secret access key after other settings, an .envrc exporting a secret
// after long comments. What only looks like them, as large, goes.
TEST(CredentialWalk, CredentialsPastTheFirst64KiBAreHeldBackAndLookalikesGo) {
  const std::string key_cell = code_cell(R"(    "deploy_key = \"\"\"\n",
    "-----BEGIN OPENSSH PRIVATE KEY-----\n",
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n",
    "-----END OPENSSH PRIVATE KEY-----\n",
    "\"\"\"\n")");
  const std::string plot_cell = code_cell(R"(    "plt.plot(xs, ys)\n")", plot_output(45 * 1024, 1));
  std::vector<std::string> many_plots;
  for (unsigned i = 0; i < 20; ++i) many_plots.push_back(code_cell(R"(    "plt.show()\n")", plot_output(55 * 1024, i)));
  const std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIE\n-----END CERTIFICATE-----\n";
  const std::string rsa_key = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAx4Tq9Lm2\n-----END RSA PRIVATE KEY-----\n";
  const std::string clusters = [&] {
    std::string out = "apiVersion: v1\nclusters:\n";
    for (int i = 0; out.size() < 100 * 1024; ++i) {
      out += "- cluster:\n    certificate-authority-data: " + text::encode_base64(certificate + std::string(1500, 'c')) +
             "\n    server: https://10.0." + std::to_string(i) + ".1:6443\n  name: shop-" + std::to_string(i) + "\n";
    }
    return out + "contexts:\n- context:\n    cluster: shop-0\n    user: ci\n  name: shop\ncurrent-context: shop\n"
                 "kind: Config\npreferences: {}\nusers:\n- name: ci\n  user:\n";
  }();
  const std::string config_maps = lines_of(
      "---\napiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: shop-settings\ndata:\n  LOG_LEVEL: info\n", 70 * 1024);
  const std::string tls_secret = "---\napiVersion: v1\nkind: Secret\nmetadata:\n  name: shop-tls\n"
                                 "type: kubernetes.io/tls\ndata:\n  tls.crt: " + text::encode_base64(certificate) + "\n";
  const std::string comments = lines_of("# layout and tools for the shop's services, see docs/dev.md\n", 70 * 1024);
  const std::string aws_secret = "kT8vQ2mXo1/Lr5ZbN7yHc3+WdPf6JsE9gUaR0tVi";
  const std::string typescript = lines_of("export const keyOf = (kind: string) => `shop:${kind}`;\n", 70 * 1024);
  const std::vector<Case> cases = {
      {"notebooks/setup.ipynb", notebook({plot_cell, code_cell(R"(    "plt.hist(xs)\n")", plot_output(40 * 1024, 2)),
                                          key_cell}),
       true},
      {"notebooks/long.ipynb", [&] {
         std::vector<std::string> cells = many_plots;
         cells.push_back(key_cell);
         return notebook(cells);
       }(),
       true},
      {"deploy/cluster.yaml", clusters + "    token: eyJhbGciOiJSUzI1NiIsImtpZCI6IjEifQ.eyJzdWIiOiJjaSJ9.c2ln\n", true},
      {"k8s/shop.yaml", config_maps + tls_secret + "  tls.key: " + text::encode_base64(rsa_key) + "\n", true},
      {"ops/profiles.ini",
       lines_of("[profile shop-dev]\nregion = eu-south-1\noutput = json\n", 70 * 1024) +
           "[default]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = " + aws_secret + "\n",
       true},
      {"svc/api/.envrc", comments + "use nix\nexport AWS_SECRET_ACCESS_KEY=" + aws_secret + "\n", true},
      {"notebooks/plot.ipynb",
       notebook({plot_cell, plot_cell,
                 code_cell(R"(    "header = '-----BEGIN RSA PRIVATE KEY-----'\n",
    "plt.plot([1, 2, 3])\n")")}),
       false},
      {"deploy/eks.yaml",
       clusters + "    exec:\n      apiVersion: client.authentication.k8s.io/v1beta1\n      command: aws\n", false},
      {"k8s/ca-secret.yaml", config_maps + tls_secret, false},
      {"id_ed25519.pub", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl dev@shop\n",
       false},
      {"src/secrets_manager.ts",
       typescript +
           "// Credentials come from the environment: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY.\n"
           "const client = new SecretsManagerClient({\n  credentials: {\n"
           "    accessKeyId: process.env.AWS_ACCESS_KEY_ID!,\n    secretAccessKey: process.env.AWS_SECRET_ACCESS_KEY!,\n"
           "  },\n});\n",
       false},
      {".envrc", comments + "use nix\nexport AWS_PROFILE=shop-dev\nexport GITHUB_TOKEN=$(gh auth token)\nlayout python3\n",
       false},
  };
  expect_walk_holds_back(cases);
}

// A file held back for what it holds, and the container tool's login folder
// held back whole, still stand on disk: a base file at their paths (a
// project's Dockerfile beside the login file, a settings file the developer
// put a key into) is no deletion.
TEST(CredentialWalk, AFileOrFolderHeldBackForItsContentIsNeverATombstone) {
  vesk::testing::TempDir dir;
  dir.write(".docker/config.json", R"({"auths": {}})");
  dir.write(".docker/php/Dockerfile", "FROM php:8.3-fpm\n");
  dir.write("config/app.json", "{\n\"signing\": \"x\"\n}\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0B\n");
  dir.write("src/app.ts", "export {};\n");
  const WorkspaceSnapshot s = snapshot_workspace(dir.path());
  ASSERT_EQ(s.error, std::nullopt) << *s.error;
  ASSERT_EQ(paths_of(s), (std::vector<std::string>{"src/app.ts"}));
  const base::SnapshotManifest base{"h", {{".docker/php/Dockerfile", std::string(64, 'a'), 1},
                                          {"config/app.json", std::string(64, 'b'), 1},
                                          {"src/gone.ts", std::string(64, 'c'), 1}}};
  EXPECT_EQ(composed_manifest_hash(s.files, base, {}, s.unread).tombstones,
            (std::vector<std::string>{"src/gone.ts"}));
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

namespace vesk::dev_light::snapshot {
namespace {

// A file held back by a bound of the credential rules, not for a credential
// found (a long document naming a mark on every line), is told apart: the
// lane names it with the rule. A file held for a credential is not.
TEST(CredentialWalk, AFileHeldBackUnjudgedIsToldWithItsRule) {
  vesk::testing::TempDir dir;
  std::string dense;
  while (dense.size() < 2 * 1024 * 1024) dense += "The PRIVATE KEY line of a PEM file names the key's kind.\n";
  dir.write("docs/pem.md", dense);
  dir.write("keys/deploy.txt", std::string(kOpensshKey));
  dir.write("src/app.ts", "export const app = 1;\n");
  const WorkspaceSnapshot s = snapshot_workspace(dir.path(), {});
  ASSERT_EQ(s.error, std::nullopt);
  EXPECT_EQ(paths_of(s), std::vector<std::string>{"src/app.ts"});
  EXPECT_EQ(s.held_unjudged, std::vector<std::string>{"`docs/pem.md` holds more credential marks than the walk judges"});
}

}  // namespace
}  // namespace vesk::dev_light::snapshot
