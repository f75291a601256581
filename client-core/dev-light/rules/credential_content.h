#pragma once
// Credentials recognised by what a file holds, whatever it is called: the
// rules a workspace walk adds to the names of secret_paths.h, never taking
// one away. They judge the whole of a file as the walk reads it
// (CredentialScan): its first bytes whole, and past them the text around
// each of a few fixed marks, so their cost is linear in the file's size and
// a small part of what its hash costs.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::dev_light::rules {

// Whether a file's first bytes (the first piece a read of it returns) are a
// private key, whatever its name: after an optional byte order mark and
// white space, a PEM armour line "-----BEGIN <label>-----" whose label
// holds "PRIVATE KEY" (PKCS#8, RSA, EC, DSA, OpenSSH, encrypted, PGP's
// "PRIVATE KEY BLOCK"), the SSH2 form "---- BEGIN SSH2 ENCRYPTED PRIVATE
// KEY ----", a PuTTY key file ("PuTTY-User-Key-File-") or OpenSSH's binary
// form ("openssh-key-v1"). A file that merely mentions a key further on is
// not one.
bool looks_like_private_key(std::string_view first_bytes);

// Whether a file holds a credential whatever its name, judged on its first
// bytes (`head`, the first kCredentialReadBytes, or all of a shorter file;
// CredentialScan judges the rest), and why ("`<path>` holds a private
// key", ...). The rules read the text as it is, a UTF-16 text (with its
// byte order mark or told by its encoding) by its ASCII characters, and the
// forms a text can hold a key in: the JSON strings in
// it with their escapes decoded, the strings of one array joined (the lines
// of a notebook cell), and every run of Base64 by what it decodes to (a
// cluster Secret's "tls.key"). They hold back:
// - a private key block anywhere (PEM armour whose label holds "PRIVATE
//   KEY" standing on its own line or followed by a key's body, PGP's,
//   OpenSSH's and SSH2's blocks, PuTTY's key file, OpenSSH's binary form),
//   also encoded in Base64; a private key in a binary form, the whole file
//   (DER: PKCS#8, encrypted or not, PKCS#1, an EC key; a PKCS#12 store),
//   or in Base64 without its armour anywhere (a run that decodes to one);
//   a key store by its structure in the first bytes: a Java key store
//   holding a private or a secret key, a Kerberos key table, an OpenPGP
//   secret key; and a password database;
// - a JSON object holding "private_key" with a "type" of
//   "service_account", or holding "client_secret" (a cloud service
//   account's or an OAuth client's key);
// - an OpenVPN inline key block ("<key>", "<tls-auth>", "<tls-crypt>",
//   "<secret>" holding a key);
// - a cluster access file's client key ("client-key-data") anywhere, and a
//   cluster access file ("kind: Config", as YAML or JSON) whose "users:"
//   hold a "token:", a "password:" or an identity provider's secret
//   ("client-secret:", "id-token:", "refresh-token:", "access-token:") with
//   a value;
// - a cloud command line's "aws_secret_access_key" (or the "SecretAccessKey"
//   it prints a key or a session with) given a value (a run of
//   16 or more Base64 characters holding a digit, "/" or "+"; a variable or
//   an expression is no value) in any file;
// - an ".envrc" giving a variable named for a secret (a part SECRET,
//   TOKEN, PASSWORD, PASSWD, PASSPHRASE, APIKEY or CREDENTIALS, or ending
//   in API_KEY, PRIVATE_KEY or ACCESS_KEY; not ending in _FILE, _PATH or
//   _DIR, which name where a secret is kept) a value of its own
//   (is_own_value) that is no number, no switch ("true"), no name
//   ("prod-db-credentials": the secret's name in a store) and no address;
// - a package manager's auth token in its ".npmrc" or ".yarnrc.yml", and
//   its login setting with a value of its own in any file ("_authToken=",
//   "_auth=", "_password=" at a line's start or a scope's ":", yarn's
//   "npmAuthToken:" and "npmAuthIdent:");
// - a container tool's login file in either form: its "auths" holding a
//   registry's "auth", "identitytoken", "registrytoken" or "password"
//   however many registries a helper keeps come first, an "auth" that is
//   Base64 of "user:secret" (the earlier form, without "auths"), an
//   "identitytoken"; and such a file kept in Base64 (a cluster's pull
//   secret);
// - a machine login as ".netrc" keeps it ("machine <host> login <user>
//   password <secret>" beginning a line, comment lines between them, then
//   another entry, a macro or the end: a line of prose holding the words
//   goes on otherwise), a login in an address of any scheme anywhere on a
//   line ("https://user:secret@host", "postgres://", "redis://:secret@",
//   "mongodb+srv://", a token as the user: a stored git login, a remote's
//   or a submodule's address, a package index's or a registry's, a clone
//   in a script, a service's address), a package index's token ("pypi-");
// - a login in a settings section: a user and a password (".pypirc",
//   ".my.cnf"), a database client's password alone, a storage key's id and
//   secret (".s3cfg", ".boto"), a sync tool's remote with its secret
//   ("rclone.conf"), a token that looks like one ("credentials.toml");
// - in the first bytes only, the other files the name rules hold back, by
//   what they hold: a database client's password file (".pgpass" lines),
//   an infrastructure tool's token (".terraformrc", "credentials.tfrc.json"),
//   a PHP package manager's logins ("auth.json"), an OAuth refresh token
//   ("token.json", "accessTokens.json"), a secret store's token
//   (".vault-token"), a repository's header login (".git/config"), an
//   environment file (".env": every line an assignment or a comment, one
//   giving a secret's variable a value of its own, as an ".envrc" does), an
//   infrastructure tool's state ("*.tfstate"), a YAML setting named for a
//   secret with a generated value ("secrets.yml", a code host tool's
//   "hosts.yml"), a password hash file (".htpasswd").
// Every value is judged whole by one rule, is_own_value
// (credential_markers.h): a template or a format string's field ("${VAR}",
// "$VAR", "{}", "%s"), a document's stand-in, a documented example key or
// prose is no credential; a real password is one whatever it begins with.
std::optional<std::string> holds_credential(std::string_view relative_path, std::string_view head);

// How much of a file holds_credential judges whole: its first 64 KiB,
// handed with a few bytes more (kCredentialReadBytes) so that a key block
// begun in them is seen whole, its armour line and the start of its body,
// wherever the 64 KiB end falls.
inline constexpr std::size_t kCredentialHeadBytes = 64 * 1024;
inline constexpr std::size_t kCredentialReadBytes = kCredentialHeadBytes + 256;

// The rules of holds_credential over the whole of a file, handed over in
// pieces of any size as it is read (the walk's one read, which also hashes
// it), in one pass:
// - its first bytes (kCredentialReadBytes) by holds_credential;
// - past its first 64 KiB, the text around every mark of
//   credential_markers.h (a key's armour line or its Base64, a DER key's
//   start in Base64, a cloud secret key's name, a cluster file's kind or
//   client key, an OAuth client's secret in a JSON file, an address's
//   login): the lines before it and what follows, up to 2 KiB in all (12
//   KiB for a DER key's run), judged by the rules that hold wherever a text
//   stands (a key block, also as the JSON strings of a notebook cell and in
//   Base64, an OpenVPN key, a cluster login, a cloud secret access key, the
//   logins of package registries, container tools, machines, addresses and
//   package indexes); marks near each other are judged as one stretch,
//   64 KiB at a time;
// - a cluster access file (its "kind: Config" in the first bytes or at a
//   mark) from there to its end, by its "users:" and the credentials after
//   them;
// - an ".envrc", ".npmrc" or ".yarnrc.yml" whole (1 MiB at most).
// A UTF-16 text (with its byte order mark) is judged by its ASCII
// characters throughout. The work stays linear, with bounds that fail
// closed: the stretches judged add up to at most 1 MiB and a quarter of
// the text read, and a file past that ("holds more credential marks than
// the walk judges") or a name-judged file past 1 MiB ("is too large for
// its credential rules") is held back. Once a credential is found, the rest
// of the file need not be read.
class CredentialScan {
 public:
  explicit CredentialScan(std::string_view relative_path);
  ~CredentialScan();
  CredentialScan(const CredentialScan&) = delete;
  CredentialScan& operator=(const CredentialScan&) = delete;

  // Hands over the file's next bytes. True once the file is known to hold a
  // credential: the rest need not be read nor handed over.
  bool update(std::string_view bytes);

  // The verdict on every byte handed over, and why ("`<path>` holds a
  // private key", ...); nothing for a file that holds none. Call once, at
  // the end.
  std::optional<std::string> finish();

  // Whether the verdict is a bound's, not a credential's: the file was held
  // back unjudged (fail closed), and the one who keeps it should hear which
  // file and why.
  bool held_unjudged() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vesk::dev_light::rules
