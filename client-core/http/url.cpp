#include "client-core/http/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "base/text/ascii.h"

namespace vesk::http {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percent_encode(std::string_view value, bool encode_dots) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (unreserved(c) && !(encode_dots && c == '.')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

CURLUPart curl_part(UrlPart which) {
  switch (which) {
    case UrlPart::Scheme:
      return CURLUPART_SCHEME;
    case UrlPart::User:
      return CURLUPART_USER;
    case UrlPart::Password:
      return CURLUPART_PASSWORD;
    case UrlPart::Options:
      return CURLUPART_OPTIONS;
    case UrlPart::Host:
      return CURLUPART_HOST;
    case UrlPart::Port:
      return CURLUPART_PORT;
    case UrlPart::Path:
      return CURLUPART_PATH;
    case UrlPart::Query:
      return CURLUPART_QUERY;
    case UrlPart::Fragment:
      return CURLUPART_FRAGMENT;
  }
  return CURLUPART_URL;
}

std::optional<std::string> get(CURLU* url, CURLUPart part, unsigned int flags) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// Length of a leading "scheme:" and the slashes after it, or 0 when the text
// does not start with a scheme followed by a slash.
std::size_t scheme_prefix_length(std::string_view url) {
  std::size_t i = 0;
  const auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (url.empty() || !alpha(url[0])) return 0;
  while (i < url.size() && (alpha(url[i]) || (url[i] >= '0' && url[i] <= '9') || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  if (i >= url.size() || url[i] != ':' || i + 1 >= url.size() || url[i + 1] != '/') return 0;
  ++i;
  while (i < url.size() && url[i] == '/') ++i;
  return i;
}

// For text the URL parser refuses: where the host begins cannot be known, so
// everything from `begin` up to the last "@" is hidden. That may hide more
// than the credentials, never less.
std::string hide_to_last_at(std::string_view url, std::size_t begin) {
  const auto at = url.rfind('@');
  if (at == std::string_view::npos || at < begin) return std::string(url);
  return std::string(url.substr(0, begin)) + "***" + std::string(url.substr(at));
}

}  // namespace

struct ParsedUrl::Handle {
  CURLU* url = nullptr;
  ~Handle() { curl_url_cleanup(url); }
};

ParsedUrl::ParsedUrl(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ParsedUrl::ParsedUrl(ParsedUrl&&) noexcept = default;
ParsedUrl& ParsedUrl::operator=(ParsedUrl&&) noexcept = default;
ParsedUrl::~ParsedUrl() = default;

std::optional<ParsedUrl> ParsedUrl::parse(std::string_view text, UrlReading how) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  auto handle = std::make_unique<Handle>();
  handle->url = curl_url();
  if (handle->url == nullptr) return std::nullopt;
  unsigned int flags = 0;
  if (how.guess_scheme) flags |= CURLU_GUESS_SCHEME;
  if (how.any_scheme) flags |= CURLU_NON_SUPPORT_SCHEME;
  const std::string owned(text);
  if (curl_url_set(handle->url, CURLUPART_URL, owned.c_str(), flags) != CURLUE_OK) return std::nullopt;
  return ParsedUrl(std::move(handle));
}

std::optional<std::string> url_parse_failure(std::string_view text, UrlReading how) {
  if (text.find('\0') != std::string_view::npos) return std::string("contains a NUL byte");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  unsigned int flags = 0;
  if (how.guess_scheme) flags |= CURLU_GUESS_SCHEME;
  if (how.any_scheme) flags |= CURLU_NON_SUPPORT_SCHEME;
  const std::string owned(text);
  const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), flags);
  if (code == CURLUE_OK) return std::nullopt;
  return std::string(curl_url_strerror(code));
}

std::optional<std::string> ParsedUrl::part(UrlPart which) const { return get(handle_->url, curl_part(which), 0); }

bool ParsedUrl::has(UrlPart which) const {
  const auto value = part(which);
  return value && !value->empty();
}

bool ParsedUrl::set(UrlPart which, std::optional<std::string_view> value) {
  if (!value) return curl_url_set(handle_->url, curl_part(which), nullptr, 0) == CURLUE_OK;
  if (value->find('\0') != std::string_view::npos) return false;
  const std::string owned(*value);
  return curl_url_set(handle_->url, curl_part(which), owned.c_str(), 0) == CURLUE_OK;
}

std::optional<std::string> ParsedUrl::text(bool omit_default_port) const {
  return get(handle_->url, CURLUPART_URL, omit_default_port ? CURLU_NO_DEFAULT_PORT : 0);
}

bool is_valid_download_url(std::string_view url) {
  // No guessed scheme: a reference without one is not absolute.
  const auto parsed = ParsedUrl::parse(url);
  if (!parsed) return false;
  const auto scheme = parsed->part(UrlPart::Scheme);
  if (scheme != "http" && scheme != "https") return false;
  return parsed->has(UrlPart::Host);
}

std::optional<std::string_view> base_url_problem(std::string_view url) {
  if (!is_valid_download_url(url)) return "not an http(s) URL";
  const auto parsed = ParsedUrl::parse(url);
  if (parsed->part(UrlPart::User) || parsed->part(UrlPart::Password) || parsed->part(UrlPart::Options)) {
    return "contains credentials";
  }
  return std::nullopt;
}

std::string encode_path_segment(std::string_view value) {
  return percent_encode(value, value == "." || value == "..");
}

std::string encode_query_value(std::string_view value) { return percent_encode(value, false); }

std::string redact_url(std::string_view url) {
  // Read the text the way the transfer reads it (a missing scheme is guessed),
  // so that whatever the transfer would send as credentials is what is hidden.
  const auto guessed = ParsedUrl::parse(url, {.guess_scheme = true, .any_scheme = true});
  if (!guessed) return hide_to_last_at(url, scheme_prefix_length(url));
  if (!guessed->has(UrlPart::User) && !guessed->has(UrlPart::Password) && !guessed->has(UrlPart::Options)) {
    return std::string(url);
  }
  // With a written scheme the authority follows "scheme:" and its slashes;
  // with a guessed one the text starts with it.
  const bool written_scheme = ParsedUrl::parse(url, {.guess_scheme = false, .any_scheme = true}).has_value();
  const std::size_t begin = written_scheme ? scheme_prefix_length(url) : 0;
  auto end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  const auto at = url.substr(begin, end - begin).rfind('@');
  if (at == std::string_view::npos) return hide_to_last_at(url, begin);
  return std::string(url.substr(0, begin)) + "***" + std::string(url.substr(begin + at));
}

std::string_view trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

bool is_loopback_host(std::string_view host, LoopbackRule rule) {
  // The address readers below take C strings: a NUL would hide the rest.
  if (host.find('\0') != std::string_view::npos) return false;
  std::string lowered = text::ascii_lower(host);
  if (lowered.size() >= 2 && lowered.front() == '[' && lowered.back() == ']') {
    lowered = lowered.substr(1, lowered.size() - 2);
  }
  const bool wide = rule == LoopbackRule::ThisComputer;
  if (lowered == "localhost" || (wide && lowered.ends_with(".localhost"))) return true;
  // inet_pton reads only the complete dotted form (no leading zeros, no
  // shortened forms) and the text form of IPv6 without a zone.
  in_addr v4{};
  if (::inet_pton(AF_INET, lowered.c_str(), &v4) == 1) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    return bytes[0] == 127 || (wide && v4.s_addr == 0);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, lowered.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0 ||
           (wide && std::memcmp(&v6, &in6addr_any, sizeof v6) == 0);
  }
  return false;
}

}  // namespace vesk::http
