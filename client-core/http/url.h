#pragma once
// The agent's one URL parser (the HTTP library's, which is what the transfers
// themselves use), building request URLs from outside values, and showing
// URLs safely.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::http {

enum class UrlPart { Scheme, User, Password, Options, Host, Port, Path, Query, Fragment };

// How a text is read as a URL.
struct UrlReading {
  // A text without a scheme gets one guessed ("host/x" is http), as a
  // transfer given that text would read it; otherwise it is no URL.
  bool guess_scheme = false;
  // Schemes the HTTP library does not speak are read too; otherwise such a
  // text is no URL.
  bool any_scheme = false;
};

// A parsed absolute URL whose parts can be read and changed.
class ParsedUrl {
 public:
  // Nothing when the text is no URL under `how`, or holds a NUL (the parser
  // reads C strings: a NUL would hide the rest of the text from a check).
  static std::optional<ParsedUrl> parse(std::string_view text, UrlReading how = {});

  ParsedUrl(ParsedUrl&&) noexcept;
  ParsedUrl& operator=(ParsedUrl&&) noexcept;
  ~ParsedUrl();

  // The part as the parser renders it (a host keeps its letter case; IPv4
  // forms such as "127.1" come out dotted); nothing when the URL has none.
  std::optional<std::string> part(UrlPart which) const;
  // True when the part is there and not empty.
  bool has(UrlPart which) const;
  // Replaces a part, or removes it when `value` is nothing; false when the
  // parser refuses the value.
  bool set(UrlPart which, std::optional<std::string_view> value);
  // The whole URL; `omit_default_port` leaves out a port that is the
  // scheme's default. Nothing when the parts no longer form a URL.
  std::optional<std::string> text(bool omit_default_port = false) const;

 private:
  struct Handle;
  explicit ParsedUrl(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// Why `text` is no URL under `how`: the parser's own message ("contains a
// NUL byte" for a text holding one). Nothing when it is a URL.
std::optional<std::string> url_parse_failure(std::string_view text, UrlReading how = {});

// True when `url` parses as an absolute URL with a host whose scheme is
// http or https. Everything else (file:, ftp:, a relative reference, text
// that is no URL) is refused alike.
bool is_valid_download_url(std::string_view url);

// Why `url` cannot serve as the base address of a service the agent sends
// requests to: "not an http(s) URL" when is_valid_download_url refuses it,
// "contains credentials" when it carries user information (a user name or
// password, even empty), which every request built on it would send.
// Nothing when it can.
std::optional<std::string_view> base_url_problem(std::string_view url);

// Percent-encodes `value` for use as one path segment: every byte except
// the unreserved characters (A-Z a-z 0-9 - . _ ~) becomes %XX, so ordinary
// ids come out unchanged while "/", "?", "#" and "%" can never change which
// resource an authenticated request reaches. The segments "." and ".." are
// encoded whole ("%2E", "%2E%2E"), since a URL normaliser would remove them.
std::string encode_path_segment(std::string_view value);

// Percent-encodes `value` for use as a query value (same set as above; a
// space becomes %20).
std::string encode_query_value(std::string_view value);

// `url` with any user information (user name, password) replaced by "***",
// for error texts and log lines. The text is read as the HTTP library reads
// it, also where it guesses a missing scheme ("user:pw@host/x") or accepts
// one slash ("http:/user:pw@host"). Text the library cannot read loses
// everything up to its last "@"; text without one is returned as is.
std::string redact_url(std::string_view url);

// `url` without any trailing "/" characters, however many there are.
std::string_view trim_trailing_slashes(std::string_view url);

// Which hosts count as this computer.
enum class LoopbackRule {
  // "localhost", a complete dotted IPv4 address in 127/8, or ::1: the hosts
  // a request to this computer names.
  Strict,
  // Also a name whose last label is "localhost" and the unspecified
  // addresses 0.0.0.0 and ::, which reach this computer as well: for the
  // diagnosis, which warns about an address that points back here.
  ThisComputer,
};

// Whether `host` (ASCII letters in either case; an IPv6 address with or
// without its brackets; no port) is this computer under `rule`. Addresses
// are complete text forms: "127.1", "0x7f.0.0.1", "0127.0.0.1", a zone or
// surrounding white space make no address. Empty text, or text holding a
// NUL, is not loopback.
bool is_loopback_host(std::string_view host, LoopbackRule rule = LoopbackRule::Strict);

}  // namespace vesk::http
