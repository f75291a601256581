#pragma once
// Where, past a file's first bytes, a credential may stand: the few fixed
// marks that the content rules of credential_content.h need around them to
// tell a credential, found in one pass over the text that costs a small
// fraction of the walk's hash of the same bytes, so that every byte of every
// file can be looked at. A text without any of them holds none of the
// credentials those rules tell past the first bytes.

#include <cstddef>
#include <string_view>
#include <vector>

namespace vesk::dev_light::rules {

enum class Marker {
  // "PRIVATE KEY" (PEM, PGP and SSH2 armour), PuTTY's "PuTTY-User-Key-File-",
  // OpenVPN's "<key>" and the armour of its static and tls-crypt-v2 keys.
  KeyBlock,
  // A key's start in Base64, near the start of a run: "LS0t" or "LS0g"
  // ("---" or "-- " encoded, one of which every encoding of a PEM or SSH2
  // armour line holds, whatever its alignment), or OpenSSH's binary form
  // ("openssh-key-") or PuTTY's key file ("PuTTY-User-Key-") encoded from
  // their first byte, as a key's body or a key file is.
  EncodedArmour,
  // "aws_secret_access_key" or "secretaccesskey", in any letter case.
  CloudSecretKey,
  // "client-key-data": a cluster access file's client key, wherever it stands.
  ClusterKeyData,
  // "kind" with "Config" a few bytes on: maybe a cluster access file.
  ClusterKind,
  // "client_secret": an OAuth client's key in a JSON file.
  ClientSecret,
  // A package manager's login setting: "_authToken", "_auth" or
  // "_password" with its "=".
  RegistryLogin,
  // "\"auths\"": a container tool's registry logins; "\"auth\"" and
  // "\"identitytoken\"": one registry's login, in either form of its file.
  ContainerLogins,
  // Yarn's login setting, "npmAuthToken" or "npmAuthIdent".
  YarnLogin,
  // A run of Base64 that begins with a JSON object's "{" encoded ("eyJ",
  // "ewo", "ewog", "eyAi"): a login file kept encoded, as a cluster's pull
  // secret keeps it.
  EncodedJson,
  // "password" as a word of its own, then a quote, a blank, "=" or ":": a
  // member of a registry login, a machine login's keyword, an index login's
  // setting.
  Password,
  // "pypi-" and the start of a package index's token.
  IndexToken,
  // The "@" of an address with a login ("https://user:secret@host",
  // "redis://:secret@host", "https://<token>@host") anywhere on a line: a
  // stored git login, a remote's address in a repository's settings, a
  // package index's or a registry's address with its login, a clone in a
  // script, a service's address.
  UrlLogin,
  // A run of Base64 that begins like a DER private key ("MI", "MH", "ME",
  // "MC": a SEQUENCE of a key's length), 32 characters long at least: a
  // key kept encoded without its armour.
  EncodedDer,
};

struct MarkerHit {
  std::size_t at;  // the mark's anchor, a position in the text searched
  Marker marker;
};

// How many bytes before and after its anchor a mark is told by: a search
// cut from a longer text must hand over that much around the anchors it
// asks about (fewer only where the whole text begins or ends).
inline constexpr std::size_t kMarkerBack = 168;
inline constexpr std::size_t kMarkerAhead = 32;

// Appends to `out`, in order, the marks whose anchor lies in text[from, to),
// each told from the bytes of `text` around it.
void find_markers(std::string_view text, std::size_t from, std::size_t to, std::vector<MarkerHit>& out);

// Whether the "@" at `at` ends the login of an address anywhere on its
// line, whatever its scheme ("https", "postgres", "mongodb+srv", ...: a
// letter, then letters, digits, "+", "-" or "."), then "://" and, with no
// blank, quote or "/" between: a user (or none), ":" and a password of its
// own (is_own_value) other than the user again (a default login as a
// service's documents give it); or a user alone that is a token (20 or
// more letters and digits in a run holding a digit and both letter cases,
// or 32 or more hexadecimal digits). Told from at most kMarkerBack bytes
// before `at`.
bool is_url_login_at(std::string_view text, std::size_t at);

// Whether a setting's value is one of its own: a credential, not where one
// is taken from nor what a document or a template puts in its place. The
// value is judged whole, past blanks and one pair of quotes around it: it
// is not empty, and is none of: references and format fields with nothing
// but separators between them ("$NAME", "${NAME}", "$(command)",
// "`command`", "%NAME%", "%(name)s", "%s", "{{ name }}", "{}", "{user}",
// "#{name}", "<your token>"; "${USER}:${PASS}"), a path below a reference
// ("$HOME/keys") or from "./", "../" or "~/", a comment ("# ..."), one
// character repeated ("x", "****", "..."), a word standing for a secret
// ("password", "secret", "token", "changeme", "example", ...; any letter
// case), a phrase of words alone addressed to the reader or naming an
// example ("your-token", "YOUR_API_KEY", "paste your token here"), or a
// documented example key (it says "EXAMPLE"). A real password that merely
// begins like one of them ("$up3r-S3cret!", "%24ecret", "yours-42!") or
// holds blanks is one. Every content rule asks this one question of a
// value.
bool is_own_value(std::string_view value);

// The ways the search can run: 32 or 16 positions at a time, or one by one.
// find_markers takes the widest the processor has.
enum class MarkerSearch { Avx2, Sse2, OneByOne };

// find_markers run the given way (one by one where the processor lacks it).
void find_markers_for_test(MarkerSearch how, std::string_view text, std::size_t from, std::size_t to,
                           std::vector<MarkerHit>& out);

}  // namespace vesk::dev_light::rules
