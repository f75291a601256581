// The credential rules over the whole of a file: the marks that say where
// to look past its first bytes, found the same whichever way the search
// runs, and the verdict on a file the same whatever pieces it is read in.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/text/base64.h"
#include "client-core/dev-light/rules/credential_content.h"
#include "client-core/dev-light/rules/credential_markers.h"

namespace vesk::dev_light::rules {
namespace {

// Every mark, and what only looks like one, at every place around the
// search's blocks of 16 and 32 positions and its last positions, by every
// way the search runs.
TEST(CredentialMarkers, EachMarkIsFoundAnywhereByEveryWayAndLookalikesAreNot) {
  struct Case {
    std::string text;
    std::optional<Marker> marker;
  };
  const std::vector<Case> cases = {
      {"-----BEGIN RSA PRIVATE KEY-----", Marker::KeyBlock},
      {"---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----", Marker::KeyBlock},
      {"PuTTY-User-Key-File-3: ssh-ed25519", Marker::KeyBlock},
      {"<key>\n  -----BEGIN CERTIFICATE-----", Marker::KeyBlock},
      {"<key>#", Marker::KeyBlock},
      {"-----BEGIN OpenVPN Static key V1-----", Marker::KeyBlock},
      {"-----BEGIN OpenVPN tls-crypt-v2 client key-----", Marker::KeyBlock},
      {"tls.key: LS0tLS1CRUdJTiBSU0Eg", Marker::EncodedArmour},
      {"\"" + text::encode_base64("\n\n-----BEGIN PRIVATE KEY"), Marker::EncodedArmour},
      {"key: " + text::encode_base64("\n---- BEGIN SSH2 ENCRYPTED PRIVATE KEY").substr(4), Marker::EncodedArmour},
      {"body: b3BlbnNzaC1rZXktdjEAAAAABG5vbmU", Marker::EncodedArmour},
      {"ppk=" + text::encode_base64("PuTTY-User-Key-File-3: ssh-ed25519"), Marker::EncodedArmour},
      {"aws_secret_access_key = x", Marker::CloudSecretKey},
      {"export AWS_SECRET_ACCESS_KEY=x", Marker::CloudSecretKey},
      {"\"SecretAccessKey\": \"x\"", Marker::CloudSecretKey},
      {"    client-key-data: LS", Marker::ClusterKeyData},
      {"kind: Config", Marker::ClusterKind},
      {"{\"kind\": \"Config\"", Marker::ClusterKind},
      {"\"client_secret\": \"x\"", Marker::ClientSecret},
      {"//npm.example.com/:_authToken=x", Marker::RegistryLogin},
      {"_auth = x", Marker::RegistryLogin},
      {":_password=x", Marker::RegistryLogin},
      {"{\"auths\": {", Marker::ContainerLogins},
      {"{\"auth\": \"", Marker::ContainerLogins},
      {"{\"identitytoken\": \"", Marker::ContainerLogins},
      {"  npmAuthToken: x", Marker::YarnLogin},
      {".dockerconfigjson: eyJhdXRocyI6", Marker::EncodedJson},
      {"{\"password\": \"x\"}", Marker::Password},
      {"\npassword = x", Marker::Password},
      {"password = pypi-", Marker::Password},
      {"x pypi-AgEIcHlwaS5vcmc", Marker::IndexToken},
      {"\nhttps://ci:tok@github.com", Marker::UrlLogin},
      {"db_password passwords \"passwd\" eye key ewer", std::nullopt},
      {"token: eyJhbGci mail a@b.c @property", std::nullopt},
      {"git clone https://ci:tok@github.com/x", Marker::UrlLogin},
      {"mongodb+srv://shop:Mg0-p4ss@cluster0", Marker::UrlLogin},
      {"https://ghp_16C7e42F292c6912E7710c838347Ae178B4a@github.com", Marker::UrlLogin},
      {"key: MIIEvQIBADANBgkqhkiG9w0BAQEFAASC", Marker::EncodedDer},
      {"\"MHcCAQEEIBkg4LVWM9nuwNSk3yByxZpYRTBn", Marker::EncodedDer},
      {"see postgres://db/shop redis://cache https://deploy-bot@x https://{}:{}@x", std::nullopt},
      {"MIT License, MIME, MHz, xMIIEvQIBADANBgkqhkiG9w0BAQEFAASC", std::nullopt},
      {"-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIEAAAAAAAAAAAAAA", std::nullopt},
      {"see https://ci@x https://ci:$T@x https://u:password@x https://ci:x@x", std::nullopt},
      {"_authority _pass \"author\"", std::nullopt},
      {"PRIVATE_KEY=", std::nullopt},
      {"a private key", std::nullopt},
      {"monkey keyboard keys", std::nullopt},
      {"kind: Deployment", std::nullopt},
      {"secret_key SecretKey", std::nullopt},
      {"client-key: x", std::nullopt},
      {"clientSecret", std::nullopt},
      {"<key>CFBundleName</key>", std::nullopt},
      // "---" deep inside a run of Base64 (a bundle encoded whole) asks for
      // nothing; at the run's start it does.
      {std::string(200, 'Q') + "LS0tLS1FTkQg", std::nullopt},
      {std::string(200, 'Q') + "b3BlbnNzaC1rZXktdjE", std::nullopt},
      {"b3 UH LS0 b3Bl UHVU", std::nullopt},
  };
  for (const Case& c : cases) {
    for (std::size_t place = 0; place < 40; ++place) {
      const std::string text = std::string(place, ' ') + c.text + std::string(place % 3 == 0 ? 0 : 50 - place, ' ');
      for (MarkerSearch how : {MarkerSearch::Avx2, MarkerSearch::Sse2, MarkerSearch::OneByOne}) {
        std::vector<MarkerHit> hits;
        find_markers_for_test(how, text, 0, text.size(), hits);
        SCOPED_TRACE(c.text + " at " + std::to_string(place) + " by way " + std::to_string(static_cast<int>(how)));
        if (!c.marker) {
          EXPECT_TRUE(hits.empty());
          continue;
        }
        ASSERT_EQ(hits.size(), 1U);
        EXPECT_EQ(hits[0].marker, *c.marker);
        EXPECT_GE(hits[0].at, place);
        EXPECT_LT(hits[0].at, place + c.text.size());
        // Only anchors inside the range asked about count.
        std::vector<MarkerHit> after;
        find_markers_for_test(how, text, hits[0].at + 1, text.size(), after);
        EXPECT_TRUE(after.empty());
      }
    }
  }
}

// The three ways find the same marks, at the same places, in text made of
// marks, their parts and what surrounds them, over ranges that begin and end
// anywhere.
TEST(CredentialMarkers, EveryWayOfTheSearchFindsTheSameMarks) {
  const std::vector<std::string> parts = {
      "key", "KEY", "Key", "kind", "kind: Config", "\"kind\": \"Config\"", "PRIVATE KEY", "PRIVATE_KEY", "LS0t",
      "LS0g", "LS0tLS1CRUdJTi", "b3BlbnNzaC1rZXkt", "UHVUVFktVXNlci1LZXkt", "client_secret", "client-key-data",
      "aws_secret_access_key", "SecretAccessKey", "<key>", "<key>\n-----BEGIN ", "OpenVPN Static key",
      "PuTTY-User-Key-File-", "_authToken=", "_auth", "_password =", "\"auths\"", "_pa", " ", "\n", "\"", ":", "AAAA", "x", "b3", "UH", "Lk", "MII", "MHc", "ME", "MC4",
      "@", "://", "-----"};
  std::mt19937 random(5);
  std::string text;
  while (text.size() < 64 * 1024) text += parts[random() % parts.size()];
  for (int round = 0; round < 40; ++round) {
    const std::size_t from = random() % text.size();
    const std::size_t to = from + random() % (text.size() - from + 1);
    std::vector<MarkerHit> one_by_one;
    find_markers_for_test(MarkerSearch::OneByOne, text, from, to, one_by_one);
    for (MarkerSearch how : {MarkerSearch::Avx2, MarkerSearch::Sse2}) {
      std::vector<MarkerHit> hits;
      find_markers_for_test(how, text, from, to, hits);
      ASSERT_EQ(hits.size(), one_by_one.size()) << from << ".." << to;
      for (std::size_t i = 0; i < hits.size(); ++i) {
        EXPECT_EQ(hits[i].at, one_by_one[i].at);
        EXPECT_EQ(hits[i].marker, one_by_one[i].marker);
      }
    }
  }
}

// Ordinary lines that hold the search's candidates ("key", "kind") and no
// mark: what lies before the credentials below.
std::string ordinary_lines(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += "const value = cache.get(key) ?? kinds[kind]; // keyed by kind\n";
  return out;
}

std::string utf16le(std::string_view text) {
  std::string out = "\xFF\xFE";
  for (char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

// The verdict on `content` handed over in pieces of `piece` bytes (all of
// it at once for 0), and whether the scan asked for no more before the end.
struct Verdict {
  std::optional<std::string> reason;
  bool stopped_early = false;
};

Verdict scan_in_pieces(std::string_view path, std::string_view content, std::size_t piece) {
  CredentialScan scan(path);
  Verdict v;
  for (std::size_t at = 0; at < content.size(); at += piece == 0 ? content.size() : piece) {
    if (scan.update(content.substr(at, piece == 0 ? content.size() : piece))) {
      v.stopped_early = at + (piece == 0 ? content.size() : piece) < content.size();
      break;
    }
  }
  v.reason = scan.finish();
  return v;
}

// Credentials past the first 64 KiB, in each form the rules tell, and what
// only looks like them there: the verdict, and the rule that gave it, are
// the same whatever pieces the file is read in, down to single bytes (a
// mark, a key block or a cluster file's member cut at every place).
TEST(CredentialScan, TheWholeFileIsJudgedTheSameWhateverItsPieces) {
  const std::string pad = ordinary_lines(70 * 1024);
  const std::string rsa_key = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAx4Tq9Lm2\n-----END RSA PRIVATE KEY-----\n";
  const std::string certificate = "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIE\n-----END CERTIFICATE-----\n";
  const std::string aws_secret = "kT8vQ2mXo1/Lr5ZbN7yHc3+WdPf6JsE9gUaR0tVi";
  const std::string clusters = "apiVersion: v1\nclusters:\n" + [&] {
    std::string out;
    for (int i = 0; out.size() < 70 * 1024; ++i) {
      out += "- cluster:\n    certificate-authority-data: " + text::encode_base64(certificate + std::string(900, 'c')) +
             "\n    server: https://10.0.0." + std::to_string(i % 250) + ":6443\n  name: c" + std::to_string(i) + "\n";
    }
    return out;
  }();
  struct Case {
    std::string path;
    std::string content;
    std::optional<std::string> held;  // what it holds
  };
  const std::vector<Case> cases = {
      {"notes/keys.txt", pad + rsa_key, "a private key"},
      {"nb/setup.ipynb",
       "{\"cells\": [{\"source\": [\n    \"# " + std::string(70 * 1024, 'x') +
           "\\n\",\n    \"-----BEGIN OPENSSH PRIVATE KEY-----\\n\",\n"
           "    \"b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\\n\",\n    \"-----END OPENSSH PRIVATE KEY-----\\n\"\n]}]}\n",
       "a private key"},
      {"k8s/tls.yaml", pad + "data:\n  tls.key: " + text::encode_base64(rsa_key) + "\n", "a private key"},
      {"deploy/cluster.yaml",
       clusters + "kind: Config\nusers:\n- name: ci\n  user:\n    token: eyJhbGciOiJSUzI1NiJ9.e30.c2ln\n",
       "a cluster login"},
      {"deploy/head-kind.yaml",
       "kind: Config\n" + clusters + "users:\n- name: ci\n  user:\n    password: s3cr3t-Pa55\n", "a cluster login"},
      {"deploy/admin.yaml", clusters + "users:\n- user:\n    client-key-data: LS0t\n", "a cluster login"},
      {"ops/profile.ini", pad + "[default]\naws_secret_access_key = " + aws_secret + "\n",
       "a cloud secret access key"},
      {"config/app.json", "{\n\"notes\": \"" + std::string(70 * 1024, 'n') + "\",\n\"client_secret\": \"GOCSPX-x\"}\n",
       "a service account's or an OAuth client's key"},
      {"vpn/office.ovpn", pad + "<tls-auth>\n#\n-----BEGIN OpenVPN Static key V1-----\n0123\n</tls-auth>\n",
       "a VPN key"},
      {"putty/notes.txt", pad + "PuTTY-User-Key-File-3: ssh-ed25519\n", "a private key"},
      // A notebook saved on one line: the text around the key begins
      // inside the string before it.
      {"nb/minified.ipynb",
       "{\"cells\":[{\"source\":[\"# " + std::string(70 * 1024, 'x') +
           "\\n\",\"-----BEGIN OPENSSH PRIVATE KEY-----\\n\",\"b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\\n\","
           "\"-----END OPENSSH PRIVATE KEY-----\\n\"]}]}",
       "a private key"},
      {"k8s/ssh.yaml", pad + "data:\n  ssh-privatekey: b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMw\n",
       "a private key"},
      {"k8s/ppk.yaml", pad + "ppk: " + text::encode_base64("PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n") + "\n",
       "a private key"},
      {"k8s/ssh2.yaml",
       pad + "key: " + text::encode_base64("\n---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: ci\n") + "\n",
       "a private key"},
      {"keys/deploy.txt", utf16le(pad + rsa_key), "a private key"},
      {"svc/.envrc", "# " + std::string(70 * 1024, '#') + "\nexport AWS_SECRET_ACCESS_KEY=" + aws_secret + "\n",
       "a cloud secret access key"},
      {"svc/pay/.envrc", "# " + std::string(70 * 1024, '#') + "\nexport STRIPE_API_KEY=sk_test_4eC39HqLyjWDarjtT1zdp7\n",
       "an environment secret"},
      {"scripts/npmrc-ci", pad + "//npm.example.com/:_authToken=npm_AbC123dEf\n", "a package registry login"},
      {"deploy/docker-config.json",
       "{\"notes\": \"" + std::string(70 * 1024, 'n') +
           "\",\n\"auths\": {\"registry.example.com\": {\"auth\": \"dXNlcjpwYXNz\"}}}\n",
       "a container registry login"},
      {"src/client.js", pad + "this._auth = token;\nopts._authToken=value;\n", std::nullopt},
      {"src/pem.ts", pad + "const header = '-----BEGIN RSA PRIVATE KEY-----';\n", std::nullopt},
      {"k8s/ca.yaml", pad + "data:\n  ca.crt: " + text::encode_base64(certificate) + "\n", std::nullopt},
      {"deploy/eks.yaml", clusters + "kind: Config\nusers:\n- name: ci\n  user:\n    exec:\n      command: aws\n",
       std::nullopt},
      // A secret before the users is no user's.
      {"deploy/exec.yaml",
       "kind: Config\nclusters:\n- cluster:\n    token: eyJhbGciOiJSUzI1NiJ9\nusers:\n- name: ci\n  user:\n"
       "    exec:\n      command: aws\n" + pad,
       std::nullopt},
      {"tools/upload.py", pad + "aws_secret_access_key=os.environ[\"AWS_SECRET_ACCESS_KEY\"]\n", std::nullopt},
      {"config/app.yaml", pad + "client_secret: GOCSPX-x\n", std::nullopt},
      {"web/.envrc", "# " + std::string(70 * 1024, '#') + "\nexport GITHUB_TOKEN=$(gh auth token)\nlayout node\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4095}, std::size_t{4096},
                              std::size_t{65536 + 13}, std::size_t{256 * 1024}}) {
      const Verdict v = scan_in_pieces(c.path, c.content, piece);
      SCOPED_TRACE(c.path + " in pieces of " + std::to_string(piece));
      if (c.held) {
        EXPECT_EQ(v.reason, "`" + c.path + "` holds " + *c.held);
      } else {
        EXPECT_EQ(v.reason, std::nullopt);
      }
    }
  }
}

// The logins the tools keep in files of their own, in every form they
// write them and under any name, and what only looks like them: held back
// with their reason in a file's first bytes and past its first 64 KiB, in
// pieces of any size.
TEST(CredentialScan, LoginsInTheFormsTheToolsKeepThemAreHeldBackUnderAnyName) {
  const auto registries = [](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "\"registry-" + std::to_string(i) + ".example.com\": {}, ";
    return out;
  };
  const std::string login_file =
      R"({"auths": {"registry.example.com": {"username": "ci", "password": "s3cr3t-Pa55", "auth": "Y2k6czNjcjN0LVBhNTU="}}})";
  const std::string earlier_form = R"({"https://index.docker.io/v1/": {"auth": "Y2k6czNjcjN0", "email": "ci@example.com"}})";
  const std::string container = "a container registry login";
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> held;
  };
  const std::vector<Case> cases = {
      {"auths with a user and password",
       R"({"auths": {"registry.example.com": {"username": "ci", "password": "s3cr3t-Pa55"}}})", container},
      {"the earlier form, without auths", earlier_form, container},
      {"a login past 2 KiB of a helper's registries",
       "{\"auths\": {" + registries(80) + "\"ghcr.io\": {\"username\": \"ci\", \"password\": \"s3cr3t\"}}}", container},
      {"an encoded login past 2 KiB of a helper's registries",
       "{\"auths\": {" + registries(80) + "\"ghcr.io\": {\"auth\": \"Y2k6czNjcjN0\"}}, \"credsStore\": \"pass\"}",
       container},
      {"a pull secret holding the login file in Base64",
       "apiVersion: v1\nkind: Secret\ntype: kubernetes.io/dockerconfigjson\ndata:\n  .dockerconfigjson: " +
           text::encode_base64(R"({"auths":{"registry.example.com":{"username":"ci","password":"s3cr3t-Pa55"}}})") + "\n",
       container},
      {"a pull secret holding the earlier form in Base64",
       "data:\n  .dockercfg: " + text::encode_base64(earlier_form) + "\ntype: kubernetes.io/dockercfg\n", container},
      {"a pull secret as JSON, its login file indented",
       "{\"data\": {\".dockerconfigjson\": \"" + text::encode_base64("{\n  " + login_file.substr(1)) + "\"}}", container},
      {"yarn's token", "npmRegistryServer: \"https://npm.example.com\"\nnpmAuthToken: \"npm_AbC123dEf456\"\n",
       "a package registry login"},
      {"yarn's token for a scope", "npmScopes:\n  acme:\n    npmAuthIdent: 'ci:s3cr3t'\n", "a package registry login"},
      {"a machine login", "machine api.example.com\n  login ci\n  password s3cr3t-Pa55\n", "a machine login"},
      {"a machine login on one line", "default login anonymous password guest@example.com\n", "a machine login"},
      {"a stored git login", "https://ci:ghp_16C7e42F292c6912E7710c838347Ae178B4a@github.com\n",
       "a login in a web address"},
      {"a package index's token",
       "[distutils]\nindex-servers =\n    pypi\n\n[pypi]\nusername = __token__\npassword = "
       "pypi-AgEIcHlwaS5vcmcCJGQ0ZjM2NzVhLTk0ZTgtNDc4Yy05NmE5LWU5ZDhjN2ZlZmE1OQ\n",
       "a package index login"},
      {"a private index's login", "[private]\nrepository = https://nexus.example.com/pypi/\nusername = ci\npassword: s3cr3t\n",
       "a login in a settings section"},
      // What only looks like them.
      {"a helper's registries only", "{\"auths\": {" + registries(3) + "\"ghcr.io\": {}}, \"credsStore\": \"desktop\"}",
       std::nullopt},
      {"an auth scheme's name", R"({"services": {"api": {"auth": "basic"}, "web": {"auth": "none"}}})", std::nullopt},
      {"a user and password of no registry", R"({"db": {"username": "app", "password": "devpass"}})", std::nullopt},
      {"a web token", "token: eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2ln\n", std::nullopt},
      {"an encoded object of another kind", "value: " + text::encode_base64(R"({"name": "web", "replicas": 3})") + "\n",
       std::nullopt},
      {"yarn's token from the environment", "npmAuthToken: \"${NPM_TOKEN}\"\nnpmAlwaysAuth: true\n", std::nullopt},
      {"prose about a machine", "Log in to the machine with your login and password here.\nmachine learning\n",
       std::nullopt},
      {"web addresses without a password",
       "https://github.com/acme/app\nhttps://ci@github.com\nhttps://ci:${GH_TOKEN}@github.com\n"
       "see https://ci:x@github.com in the text\n",
       std::nullopt},
      {"a section's password from the environment", "[pypi]\nusername = __token__\npassword = ${PYPI_TOKEN}\n",
       std::nullopt},
      {"a section without a user", "[smtp]\npassword = hunter2\n", std::nullopt},
      {"a short pypi- word", "pip install pypi-AgE\n", std::nullopt},
  };
  const std::string pad = ordinary_lines(70 * 1024);
  for (const Case& c : cases) {
    for (bool past_first_bytes : {false, true}) {
      const std::string content = past_first_bytes ? pad + c.content : c.content;
      for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{65536 + 13}}) {
        if (!past_first_bytes && piece != 0) continue;
        SCOPED_TRACE(c.name + (past_first_bytes ? " past 64 KiB in pieces of " + std::to_string(piece) : ""));
        const Verdict v = scan_in_pieces("ci/settings.txt", content, piece);
        if (c.held) {
          EXPECT_EQ(v.reason, "`ci/settings.txt` holds " + *c.held);
        } else {
          EXPECT_EQ(v.reason, std::nullopt);
        }
      }
    }
  }
}

// The keys a private key's binary forms take, made here: DER (PKCS#8 plain
// and encrypted, PKCS#1, an EC key) and a PKCS#12 store; and a public key,
// which is none.
struct BinaryKeys {
  std::string pkcs8, encrypted_pkcs8, pkcs1, ec, pkcs12, public_key;
};

std::string der_of(int length, unsigned char* bytes) {
  std::string out(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
  OPENSSL_free(bytes);
  return out;
}

BinaryKeys make_binary_keys() {
  BinaryKeys keys;
  EVP_PKEY* rsa = EVP_RSA_gen(1024);
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  unsigned char* out = nullptr;
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(rsa);
  keys.pkcs8 = der_of(i2d_PKCS8_PRIV_KEY_INFO(info, &out), out);
  X509_SIG* sealed = PKCS8_encrypt(-1, EVP_aes_256_cbc(), "pw", 2, nullptr, 0, 2048, info);
  out = nullptr;
  keys.encrypted_pkcs8 = der_of(i2d_X509_SIG(sealed, &out), out);
  out = nullptr;
  keys.pkcs1 = der_of(i2d_PrivateKey(rsa, &out), out);
  out = nullptr;
  keys.ec = der_of(i2d_PrivateKey(ec, &out), out);
  out = nullptr;
  keys.public_key = der_of(i2d_PUBKEY(ec, &out), out);
  PKCS12* store = PKCS12_create("pw", "key", ec, nullptr, nullptr, 0, 0, 0, 0, 0);
  out = nullptr;
  keys.pkcs12 = der_of(i2d_PKCS12(store, &out), out);
  PKCS12_free(store);
  X509_SIG_free(sealed);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(ec);
  EVP_PKEY_free(rsa);
  return keys;
}

std::string utf16_without_mark(std::string_view text, bool little) {
  std::string out;
  for (char c : text) {
    out += little ? c : '\0';
    out += little ? '\0' : c;
  }
  return out;
}

// What the files the name rules hold back keep, under any other name: each
// held back and named, and what only looks like it (templates, documents,
// prose) pushed. Forms that hold on any line are judged past the first
// 64 KiB too, in pieces.
TEST(CredentialScan, WhatEachCredentialFileHoldsIsHeldBackUnderAnyName) {
  const std::string gh = "ghp_16C7e42F292c6912E7710c838347Ae178B4a";
  const std::string rsa_key = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAx4Tq9Lm2\n-----END RSA PRIVATE KEY-----\n";
  const BinaryKeys keys = make_binary_keys();
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> held;
    bool anywhere = false;  // also judged past the first 64 KiB
  };
  const std::string database = "a database login", section = "a login in a settings section",
                    url = "a login in a web address", environment = "an environment secret";
  const std::vector<Case> cases = {
      {".pgpass", "localhost:5432:shop:app:s3cr3t-Pa55\n*:*:*:replica:R3pl\\:1ca\n", database},
      {".my.cnf with a user", "[client]\nuser = app\npassword = s3cr3t-Pa55\n", section},
      {".my.cnf with its password alone", "[mysql]\npassword=s3cr3t-Pa55\n", section},
      {".s3cfg", "[default]\naccess_key = AKIAIOSFODNN7EXAMPLE\nhost_base = s3.amazonaws.com\nsecret_key = s3cr3t+Key/x9\n",
       section},
      {".boto", "[Credentials]\ngs_access_key_id = GOOGTS7C7FUP3AIRVJTE2BCD\ngs_secret_access_key = bGoa+V7g/yqDX\n",
       section},
      {"rclone.conf", "[nas]\ntype = sftp\nhost = nas.local\npass = Xk9dM2vQ-obscured\n", section},
      {".terraformrc", "credentials \"app.terraform.io\" {\n  token = \"Yk3bT9q2.atlasv1.Hq81mZ0\"\n}\n",
       "an infrastructure tool's token"},
      {"credentials.tfrc.json", R"({"credentials": {"app.terraform.io": {"token": "Yk3bT9q2.atlasv1.Hq81mZ0"}}})",
       "an infrastructure tool's token"},
      {"auth.json's registry login",
       R"({"http-basic": {"repo.example.org": {"username": "ci", "password": "s3cr3t-Pa55"}}})",
       "a package registry login"},
      {"auth.json's code host token", R"({"github-oauth": {"github.com": ")" + gh + R"("}})", "a package registry login"},
      {"token.json", R"({"token": "ya29.a0AfH6SM", "refresh_token": "1//0gXyz-Lw9", "scopes": ["drive"]})",
       "an OAuth refresh token"},
      {"accessTokens.json", R"([{"tokenType": "Bearer", "refreshToken": "0.ARoA-k1Qx", "_clientId": "04b07795"}])",
       "an OAuth refresh token"},
      {".vault-token", "hvs.CAESIJx8Kd2-nq1m4Wb8Rj5tZyLwXKq1UuI3hPpA0oQeYcMHGh4KHGh2cy5", "a secret store's token"},
      {".vault-token, the earlier form", "s.Dj3lXkE9kq7UvM1Yw2bT8aRp\n", "a secret store's token"},
      {".git/config's remote login",
       "[remote \"origin\"]\n\turl = https://ci:" + gh + "@github.com/acme/app.git\n\tfetch = +refs/heads/*\n", url,
       true},
      {".git/config's header login",
       "[http \"https://github.com/\"]\n\textraheader = AUTHORIZATION: basic eC1hY2Nlc3MtdG9rZW46Z2hz\n",
       "a login in a repository's settings"},
      {".env", "# local\nDB_HOST=localhost\n\nexport DB_PASSWORD=s3cr3t-Pa55\n", environment},
      {".gitmodules' login", "[submodule \"lib\"]\n\tpath = lib\n\turl = https://ci:" + gh + "@github.com/acme/lib.git\n",
       url, true},
      {"pip's index", "[global]\nindex-url = https://ci:s3cr3t-Pa55@pypi.example.com/simple\n", url, true},
      {"a clone in a script", "#!/bin/sh\nset -e\ngit clone https://ci:" + gh + "@github.com/acme/app.git\n", url, true},
      {"npm's registry", "registry=https://ci:s3cr3t-Pa55@npm.example.com/\n", url, true},
      {"a machine login with a comment and a long account",
       "machine api.example.com\n# the build's account\n  login ci\n  account " + std::string(700, 'a') +
           "\n  password s3cr3t-Pa55\n",
       "a machine login"},
      {"a login file in Base64, a line end first",
       "data:\n  .dockerconfigjson: " +
           text::encode_base64("\n{\"auths\": {\"r.example.com\": {\"auth\": \"Y2k6czNjcjN0\"}}}") + "\n",
       "a container registry login"},
      {"a login file in Base64, a blank first",
       "data:\n  .dockerconfigjson: " +
           text::encode_base64("  {\"auths\": {\"r.example.com\": {\"auth\": \"Y2k6czNjcjN0\"}}}") + "\n",
       "a container registry login"},
      {"a DER PKCS#8 key", keys.pkcs8, "a private key"},
      {"an encrypted DER PKCS#8 key", keys.encrypted_pkcs8, "a private key"},
      {"a DER PKCS#1 key", keys.pkcs1, "a private key"},
      {"a DER EC key", keys.ec, "a private key"},
      {"a PKCS#12 store", keys.pkcs12, "a private key"},
      {"a key in UTF-16 without its mark", utf16_without_mark(rsa_key, true), "a private key"},
      {"an environment file in UTF-16 without its mark, big-endian",
       utf16_without_mark("API_TOKEN=tk_4eC39HqLyjWD\n", false), environment},
      // What only looks like them.
      {"an environment template", "API_TOKEN=${API_TOKEN}\nDB_PASSWORD=$DB_PASSWORD\nSECRET_KEY=\n", std::nullopt,
       true},
      {"an environment file's stand-ins", "API_TOKEN=your-api-token\nSECRET_KEY=changeme\nDB_PASSWORD=<password>\n",
       std::nullopt, true},
      {"a registry login from the environment", "//npm.example.com/:_authToken=$NPM_TOKEN\n", std::nullopt, true},
      {"yarn's token from the environment", "npmAuthToken: $NPM_TOKEN\n", std::nullopt, true},
      {"a section's password from the environment", "[pypi]\nusername = __token__\npassword = $PYPI_TOKEN\n",
       std::nullopt, true},
      {"a database section from a template", "[database]\nuser = app\npassword = {{ db_password }}\n", std::nullopt,
       true},
      {"web addresses whose password is a template",
       "git clone https://ci:${GH_TOKEN}@github.com/acme/app.git\nurl = https://ci:$GH_TOKEN@github.com/x\n"
       "index-url = https://ci:%PIP_PASSWORD%@pypi.example.com/simple\n",
       std::nullopt, true},
      {"a document's web addresses",
       "Clone with `git clone https://<user>:<token>@github.com/acme/app.git`.\n"
       "index-url = https://user:password@pypi.example.com/simple\n"
       "see https://ci:x@github.com in the text\n",
       std::nullopt, true},
      {"a document's password file line", "hostname:port:database:username:password\nlocalhost:5432:*:app:<password>\n",
       std::nullopt},
      {"times and addresses", "12:30:45:00:17\nfe80::1:2:3\naa:bb:cc:dd:ee:ff\n", std::nullopt},
      {"a document's token block", "credentials \"app.terraform.io\" {\n  token = \"<TOKEN>\"\n}\n", std::nullopt},
      {"a registry login's template",
       R"({"http-basic": {"repo.example.org": {"username": "ci", "password": "%COMPOSER_PASSWORD%"}}})", std::nullopt},
      {"an empty refresh token", R"({"access_token": "x", "refresh_token": ""})", std::nullopt},
      {"a masked header", "[http]\n\textraheader = AUTHORIZATION: basic ***\n", std::nullopt},
      {"prose about logins",
       "The default login is admin and the password is printed on the label.\nmachine learning needs data\n",
       std::nullopt, true},
      {"a script setting a secret's variable from elsewhere",
       "#!/bin/sh\nAPI_TOKEN=$(cat /run/secrets/token)\nexport API_TOKEN\n", std::nullopt},
      {"a DER public key", keys.public_key, std::nullopt},
      {"a UTF-16 text without its mark", utf16_without_mark("A note about keys and tokens.\n", true), std::nullopt},
  };
  const std::string pad = ordinary_lines(70 * 1024);
  for (const Case& c : cases) {
    for (bool past_first_bytes : {false, true}) {
      if (past_first_bytes && !c.anywhere) continue;
      const std::string content = past_first_bytes ? pad + c.content : c.content;
      for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{65536 + 13}}) {
        if (!past_first_bytes && piece != 0 && piece != 1) continue;
        SCOPED_TRACE(c.name + (past_first_bytes ? " past 64 KiB" : "") + " in pieces of " + std::to_string(piece));
        const Verdict v = scan_in_pieces("ci/settings.txt", content, piece);
        if (c.held) {
          EXPECT_EQ(v.reason, "`ci/settings.txt` holds " + *c.held);
        } else {
          EXPECT_EQ(v.reason, std::nullopt);
        }
      }
    }
  }
}

// The verdict of `content` as the walk reads it, named `path`: in its
// first bytes, and when `anywhere`, past its first 64 KiB too, in pieces;
// the same every way, `held` what it holds (nothing: pushed).
void expect_verdict(const std::string& name, const std::string& content, const std::optional<std::string>& held,
                    bool anywhere) {
  static const std::string pad = ordinary_lines(70 * 1024);
  for (bool past_first_bytes : {false, true}) {
    if (past_first_bytes && !anywhere) continue;
    const std::string text = past_first_bytes ? pad + content : content;
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{4096}, std::size_t{65536 + 13}}) {
      if (!past_first_bytes && piece > 1) continue;
      SCOPED_TRACE(name + (past_first_bytes ? " past 64 KiB" : "") + " in pieces of " + std::to_string(piece));
      const Verdict v = scan_in_pieces("ci/settings.txt", text, piece);
      if (held) {
        EXPECT_EQ(v.reason, "`ci/settings.txt` holds " + *held);
      } else {
        EXPECT_EQ(v.reason, std::nullopt);
      }
    }
  }
}

// A value is judged whole, by what it is: a real password is one whatever
// it begins with ("$", "%", "your") and whatever it holds (blanks); what
// stands for a value is none: a format field or a reference ("{}",
// "{user}", "${VAR}", "%s", "%(name)s", "$VAR"), alone or between
// separators, a stand-in phrase, a documented example key; and a setting
// only named for a secret whose value is a number, a name or an address
// without a login gives none.
TEST(CredentialScan, AValueIsJudgedWholeByWhatItIsNotByItsFirstCharacters) {
  const std::string machine = "a machine login", url = "a login in a web address", database = "a database login",
                    section = "a login in a settings section", environment = "an environment secret";
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> held;
    bool anywhere = false;
  };
  const std::vector<Case> cases = {
      {"a machine login whose password begins with $", "machine api.example.com login ci password $up3r-S3cret!\n",
       machine, true},
      {"a stored git login whose password begins with %", "https://ci:%24ecr3t%21x@github.com\n", url, true},
      {"a stored git login whose password begins with your", "https://ci:yourT0k3n-9f2@git.example.com\n", url,
       true},
      {"a database password file line holding blanks", "db.example.com:5432:shop:app:correct horse battery 9\n",
       database},
      {"a settings section's password beginning with your", "[client]\nuser = app\npassword = Yours-Truly-42!\n",
       section, true},
      {"an environment password holding blanks", "DB_HOST=db\nDB_PASSWORD=\"correct horse battery staple\"\n",
       environment},
      {"an environment password beginning with $", "DB_PASSWORD=$3cr3t-Pa55\n", environment},
      {"an environment password beginning with %", "API_TOKEN=%Tg7!x9Lm\n", environment},
      {"a password of digits alone", "DB_PASSWORD=123456\n", environment},
      // What stands for a value.
      {"python's format fields", "url = \"https://{}:{}@{}/{}\".format(user, password, host, db)\n", std::nullopt,
       true},
      {"python's named fields", "remote = f\"https://{user}:{token}@github.com/{repo}.git\"\n", std::nullopt, true},
      {"a format macro's fields", "let url = format!(\"https://{}:{}@{}\", user, token, host);\n", std::nullopt,
       true},
      {"an interpolated string's fields", "var url = $\"https://{user}:{password}@{host}/\";\n", std::nullopt, true},
      {"printf's fields", "url := fmt.Sprintf(\"postgres://%s:%s@%s/%s\", u, p, h, d)\n"
                          "dsn = \"mysql://%(user)s:%(password)s@db/shop\" % cfg\n",
       std::nullopt, true},
      {"references between separators", "DATABASE_URL=postgres://${DB_USER}:${DB_PASSWORD}@db:5432/shop\n",
       std::nullopt, true},
      {"a machine login's password from the environment", "machine api.example.com login ci password $NETRC_PASSWORD\n",
       std::nullopt, true},
      {"stand-in phrases", "[client]\nuser = app\npassword = your-password-here\n"
                           "DB_PASSWORD=YOUR_DB_PASSWORD\nAPI_TOKEN=paste your token here\n",
       std::nullopt},
      {"a file of settings that only name secrets",
       "SECRET_NAME=prod-db-credentials\nPASSWORD_MIN_LENGTH=12\nTOKEN_TTL_SECONDS=3600\n"
       "TOKEN_URL=https://auth.example.com/oauth/token\nPASSWORD_RESET_ENABLED=true\n",
       std::nullopt},
      {"a path below a variable", "export GOOGLE_APPLICATION_CREDENTIALS=$HOME/keys/shop.json\n", std::nullopt},
  };
  for (const Case& c : cases) expect_verdict(c.name, c.content, c.held, c.anywhere);
}

// One address rule for every scheme: a user and a password of its own, a
// password without a user, or a token as the user, held back wherever the
// address stands; an address without a login, with a user alone, or whose
// login is a format field or a reference, pushed.
TEST(CredentialScan, ALoginInAnAddressIsHeldBackWhateverItsScheme) {
  const std::string url = "a login in a web address";
  struct Case {
    std::string content;
    bool held;
  };
  const std::vector<Case> cases = {
      {"DATABASE_URL=postgres://shop:Xk9-m2Qv@db.example.com:5432/shop\n", true},
      {"cache: redis://:s3cr3t-Pa55@cache:6379/0\n", true},
      {"broker_url = \"amqp://app:R4bb1t!x@mq.internal:5672/%2f\"\n", true},
      {"MONGO=mongodb+srv://shop:Mg0-p4ss@cluster0.ab1cd.mongodb.net/shop?retryWrites=true\n", true},
      {"git remote add origin https://ghp_16C7e42F292c6912E7710c838347Ae178B4a@github.com/acme/app.git\n", true},
      {"url = https://0123456789abcdef0123456789abcdef01234567@git.example.com/x.git\n", true},
      {"https://glpat-Xy7Rk2LmQ9vT4wZs8Np3@gitlab.example.com/acme/app.git\n", true},
      // Near misses.
      {"DATABASE_URL=postgres://db.example.com:5432/shop\n", false},
      {"psql postgres://shop@db.example.com/shop\n", false},
      {"git clone https://deploy-bot@git.example.com/acme/app.git\n", false},
      {"git clone https://build-agent-2024-prod-eu1@git.example.com/acme/app.git\n", false},
      {"ssh://git@github.com/acme/app.git\n", false},
      {"conn = \"redis://:{}@{}:6379\".format(password, host)\n", false},
      {"uri = \"mongodb+srv://{user}:{password}@{cluster}/shop\"\n", false},
      {"clone https://${GH_TOKEN}@github.com/acme/app.git and https://{token}@github.com/x\n", false},
      {"mail ci@example.com about postgres://shop:password@db/shop\n", false},
      {"AMQP_URL=amqp://guest:guest@localhost:5672/\nDATABASE_URL=postgres://postgres:postgres@db/app\n", false},
  };
  for (const Case& c : cases) expect_verdict(c.content, c.content, c.held ? std::optional(url) : std::nullopt, true);
}

// A private key recognised by its structure, also without its armour: a
// run of Base64 that decodes to a DER private key (PKCS#8, PKCS#1, an EC
// key, a PKCS#12 store), on one line or wrapped, in any file and past the
// first 64 KiB; a public key or a certificate's DER in Base64 is none.
TEST(CredentialScan, AKeyInBase64WithoutItsArmourIsHeldBack) {
  const BinaryKeys keys = make_binary_keys();
  const auto wrapped = [](const std::string& base64, std::string_view indent) {
    std::string out;
    for (std::size_t at = 0; at < base64.size(); at += 64) out += std::string(indent) + base64.substr(at, 64) + "\n";
    return out;
  };
  const std::string key = "a private key";
  expect_verdict("a PKCS#8 key on one line", "SIGNING_KEY=" + text::encode_base64(keys.pkcs8) + "\n", key, true);
  expect_verdict("an EC key in YAML", "signing:\n  key: " + text::encode_base64(keys.ec) + "\n  alg: ES256\n", key, true);
  expect_verdict("a PKCS#1 key wrapped", "key: |\n" + wrapped(text::encode_base64(keys.pkcs1), "  "), key, true);
  expect_verdict("an encrypted PKCS#8 key in JSON",
                 "{\"key\": \"" + text::encode_base64(keys.encrypted_pkcs8) + "\", \"alg\": \"RS256\"}\n", key, true);
  expect_verdict("a PKCS#12 store", "keystore: " + text::encode_base64(keys.pkcs12) + "\n", key, true);
  expect_verdict("a public key", "verify_key: " + text::encode_base64(keys.public_key) + "\n", std::nullopt, true);
  expect_verdict("a key's start cut short", "key: " + text::encode_base64(keys.pkcs8).substr(0, 200) + "\n",
                 std::nullopt, true);
}

// A machine login is read by the grammar of its file: an entry begins a
// line and is followed by another entry or the file's end, so that a line
// of prose holding the words is none; a documented example key stands for
// a key.
TEST(CredentialScan, ProseAndDocumentedExampleKeysAreNoCredentials) {
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> held;
  };
  const std::string machine = "a machine login", cloud = "a cloud secret access key";
  const std::vector<Case> cases = {
      {"a line of prose", "Ideas: machine learning login screen password field validation for the kiosk.\n",
       std::nullopt},
      {"a line of prose that begins a line",
       "machine learning login screen password field validation, then the report.\n", std::nullopt},
      {"prose between entries' words",
       "# notes\nmachine learning login screen password field\nis what the team builds next quarter.\n",
       std::nullopt},
      {"two entries", "machine a.example.com login ci password Xk9-m2Qv\nmachine b.example.com login ci password Yq2\n",
       machine},
      {"an entry and a macro", "machine ftp.example.com login ci password Xk9-m2Qv\nmacdef init\ncd /pub\n\n", machine},
      {"the documented example key",
       "[default]\naws_access_key_id = AKIAIOSFODNN7EXAMPLE\naws_secret_access_key = "
       "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n",
       std::nullopt},
      {"a real-looking key", "[default]\naws_secret_access_key = kT8vQ2mXo1/Lr5ZbN7yHc3+WdPf6JsE9gUaR0tVi\n", cloud},
  };
  for (const Case& c : cases) expect_verdict(c.name, c.content, c.held, true);
}

std::string big_endian(std::uint64_t value, std::size_t bytes) {
  std::string out;
  for (std::size_t i = bytes; i-- > 0;) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// A length-prefixed text as the stores below write one (two bytes, big-endian).
std::string counted(std::string_view text) { return big_endian(text.size(), 2) + std::string(text); }

// A Java key store holding one entry: a private key's (tag 1, its chain
// empty) or a trusted certificate's (tag 2).
std::string java_key_store(bool private_key, std::string_view magic = "\xFE\xED\xFE\xED") {
  std::string out = std::string(magic) + big_endian(2, 4) + big_endian(1, 4);
  out += big_endian(private_key ? 1 : 2, 4) + counted("release") + big_endian(1700000000000ULL, 8);
  const std::string body(600, '\x5A');
  if (private_key) {
    out += big_endian(body.size(), 4) + body + big_endian(0, 4);
  } else {
    out += counted("X.509") + big_endian(body.size(), 4) + body;
  }
  return out + std::string(20, '\x11');
}

// A Kerberos key table with one entry for ci@EXAMPLE.COM.
std::string key_table() {
  std::string entry = big_endian(1, 2) + counted("EXAMPLE.COM") + counted("ci") + big_endian(1, 4) +
                      big_endian(1700000000, 4) + std::string(1, '\x02') + big_endian(18, 2) +
                      counted(std::string(32, '\x7C'));
  return std::string("\x05\x02", 2) + big_endian(entry.size(), 4) + entry;
}

// An OpenPGP secret key packet (tag 5, new format), version 4, EdDSA.
std::string pgp_secret_key() {
  const std::string body = std::string(1, '\x04') + big_endian(1700000000, 4) + std::string(1, '\x16') +
                           std::string(60, '\x09');
  return std::string(1, '\xC5') + static_cast<char>(body.size()) + body;
}

// Credentials in the files the name rules hold back, recognised by their
// structure under any other name: a key store holding a private key, a key
// table, a password database, a secret key packet, an infrastructure tool's
// state, a package registry's token, a web framework's secret key, a code
// host tool's token, a password hash file. What only shares a part of
// their shape goes: a store of certificates alone, a plain binary, a
// settings file whose token is a template, a secret's name, a short value.
TEST(CredentialScan, WhatTheNamedCredentialFilesHoldIsToldByItsStructure) {
  struct Case {
    std::string name;
    std::string content;
    std::optional<std::string> held;
  };
  const std::string key = "a private key", store = "a password database", section = "a login in a settings section",
                    setting = "a secret setting";
  const std::vector<Case> cases = {
      {"a Java key store with a private key", java_key_store(true), key},
      {"a JCE key store with a private key", java_key_store(true, "\xCE\xCE\xCE\xCE"), key},
      {"a Kerberos key table", key_table(), key},
      {"an OpenPGP secret key", pgp_secret_key(), key},
      {"a password database", std::string("\x03\xD9\xA2\x9A\x67\xFB\x4B\xB5\x01\x00\x04\x00", 12) + std::string(200, 'q'),
       store},
      {"an infrastructure tool's state",
       R"({"version": 4, "terraform_version": "1.7.5", "serial": 12, "lineage": "5c1f0e2d", "outputs": {}, "resources": []})",
       "an infrastructure tool's state"},
      {"a package registry's token", "[registry]\ntoken = \"cio8Jd2kLqX7vN3mZ5bW9tR1yH4sF6gA\"\n", section},
      {"a named registry's token", "[registries.acme]\ntoken = \"Bearer 8Jd2kLqX7vN3mZ5bW9tR1yH4\"\n", section},
      {"a web framework's secret key",
       "production:\n  secret_key_base: 3b7cd7275ff7e4b0f1a8a5c3e9d2f6b8a1c4e7d0f3b6a9c2e5d8f1b4a7c0e3d6\n", setting},
      {"a code host tool's token", "github.com:\n    user: ci\n    oauth_token: gho_16C7e42F292c6912E7710c838347Ae178B4a\n",
       setting},
      {"a secrets file in JSON", R"({"stripe": {"api_key": "sk_live_4eC39HqLyjWDarjtT1zdp7dc"}, "region": "eu"})",
       setting},
      {"a password hash file", "ci:$apr1$r31.....$HqJZimcKQFAMYayBlzkrA/\nops:{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=\n",
       "a password hash"},
      // What only shares a part of their shape.
      {"a store of certificates alone", java_key_store(false), std::nullopt},
      {"a binary with a key table's first byte", std::string("\x05\x02\x00\x00\x00\x00", 6) + "plain", std::nullopt},
      {"a registry's token from the environment", "[registry]\ntoken = \"${CARGO_TOKEN}\"\n", std::nullopt},
      {"a registry without a token", "[registry]\ndefault = \"acme\"\n[registries.acme]\nindex = \"sparse+https://x\"\n",
       std::nullopt},
      {"a secret's name in YAML", "database:\n  secret_name: prod-db-credentials\n  password_min_length: 12\n",
       std::nullopt},
      {"settings about a token", "tokenizer:\n  token_sha: 3b7cd7275ff7e4b0f1a8a5c3e9d2f6b8a1c4e7d0\n"
                                 "  secret_version: v20240101abcdefghijk\n",
       std::nullopt},
      {"a secret key from the environment", "production:\n  secret_key_base: <%= ENV[\"SECRET_KEY_BASE\"] %>\n",
       std::nullopt},
      {"a version file", R"({"version": 4, "serial": 12, "name": "shop"})", std::nullopt},
      {"JSON about tokens",
       R"({"token_type": "Bearer", "password_min_length": 12, "secret": "${APP_SECRET}", "token": "eyJhbGciOiJIUzI1NiJ9a1b2c3d4e5"})",
       std::nullopt},
      {"lines of names", "ci:Continuous Integration\nops:Operations\n", std::nullopt},
  };
  for (const Case& c : cases) expect_verdict(c.name, c.content, c.held, false);
}

// Marks near each other make one stretch, judged 64 KiB at a time: a key
// block that a part's end cuts is judged whole in the next part. Here the
// stretch begins at the line start 1 KiB before the first mark's anchor
// (70720) and its first part ends 64 KiB on; the key is put across that end.
TEST(CredentialScan, AKeyBlockCutByTheEndOfAPartOfALongStretchIsJudgedWhole) {
  const auto line = [](std::string_view text) { return std::string(text) + std::string(63 - text.size(), ' ') + "\n"; };
  std::string head;
  while (head.size() < 70 * 1024) head += line("# notes");
  std::string mentions;
  while (mentions.size() < 200 * 1024) mentions += line("x = 'PRIVATE KEY'  # a header's name, not a key");
  const std::string text = head + mentions;
  const std::size_t part_end = 70720 + 64 * 1024;
  for (std::size_t at = part_end - 96; at <= part_end + 16; at += 8) {
    const std::string content = text.substr(0, at) + "\n-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAx4Tq9Lm2\n" +
                                text.substr(at);
    EXPECT_EQ(scan_in_pieces("notes/keys.txt", content, 256 * 1024).reason, "`notes/keys.txt` holds a private key")
        << at;
  }
  EXPECT_EQ(scan_in_pieces("notes/keys.txt", text, 256 * 1024).reason, std::nullopt);
}

// The work stays bounded and fails closed: text dense with marks is judged
// only so far (1 MiB and a quarter of what was read) and then held back,
// the rest unread, while the same mark now and then costs nothing; a file
// judged whole by its name is kept only up to 1 MiB.
TEST(CredentialScan, MarksTooDenseToJudgeAndNameJudgedFilesTooLargeAreHeldBack) {
  std::string dense;
  while (dense.size() < 4 * 1024 * 1024) dense += "x = 'PRIVATE KEY'\n";
  const Verdict held = scan_in_pieces("src/dense.py", dense, 256 * 1024);
  EXPECT_EQ(held.reason, "`src/dense.py` holds more credential marks than the walk judges");
  EXPECT_TRUE(held.stopped_early);

  std::string sparse;
  while (sparse.size() < 4 * 1024 * 1024) sparse += ordinary_lines(64 * 1024) + "x = 'PRIVATE KEY'\n";
  EXPECT_EQ(scan_in_pieces("src/sparse.py", sparse, 256 * 1024).reason, std::nullopt);

  const Verdict envrc = scan_in_pieces("svc/.envrc", std::string(1024 * 1024 + 1, '#'), 256 * 1024);
  EXPECT_EQ(envrc.reason, "`svc/.envrc` is too large for its credential rules");
  EXPECT_EQ(scan_in_pieces("svc/.envrc", std::string(1024 * 1024, '#'), 256 * 1024).reason, std::nullopt);
}

// The verdict does not hang on where a read ends. An OAuth client's key
// whose "client_secret" stands just past the first 64 KiB, its ":" past the
// first bytes judged whole, is held back when the first read ends before the
// scan knows the file is a JSON object (a short read of a network or a
// user-space file system); and marks near each other are judged as one
// stretch when a piece's end falls between them: a key whose armour line is
// written with a JSON escape (no mark of its own) is judged by the rules of
// the marks around it, its end line's and a cluster file's kind.
TEST(CredentialScan, TheVerdictIsTheSameWhereverAReadEnds) {
  std::string json = "{\"notes\": \"";
  json += std::string(65740 - json.size() - 4, 'n') + "\",\n\"";
  ASSERT_EQ(json.size(), 65740U);
  json += "client_secret\"" + std::string(40, ' ') + ": \"GOCSPX-x\"}\n";
  for (std::size_t first = 65770; first <= 65800; ++first) {
    CredentialScan scan("config/app.json");
    if (!scan.update(std::string_view(json).substr(0, first))) scan.update(std::string_view(json).substr(first));
    EXPECT_EQ(scan.finish(), "`config/app.json` holds a service account's or an OAuth client's key") << first;
  }

  const std::string block = "kind: Config\nkey: \"-----BEGIN RSA PRIVATE\\u0020KEY-----\\n" + std::string(1200, 'A') +
                            "\\n-----END RSA PRIVATE KEY-----\\n\"\n";
  for (std::size_t at = 256 * 1024 - 1600; at <= 256 * 1024 + 200; at += 64) {
    const std::string content = ordinary_lines(at).substr(0, at) + "\n" + block + ordinary_lines(1024);
    SCOPED_TRACE(at);
    EXPECT_EQ(scan_in_pieces("deploy/key.yaml", content, 0).reason, "`deploy/key.yaml` holds a private key");
    EXPECT_EQ(scan_in_pieces("deploy/key.yaml", content, 256 * 1024).reason, "`deploy/key.yaml` holds a private key");
  }
}

// A file found to hold a key in its first bytes is read no further.
TEST(CredentialScan, AFileKnownToHoldAKeyIsReadNoFurther) {
  const std::string content = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE\n" + std::string(1 << 20, 'x');
  const Verdict v = scan_in_pieces("notes/deploy", content, 256 * 1024);
  EXPECT_EQ(v.reason, "`notes/deploy` holds a private key");
  EXPECT_TRUE(v.stopped_early);
}

}  // namespace
}  // namespace vesk::dev_light::rules
