#include "host-agent/local-models/endpoints.h"

#include "base/text/decimal.h"
#include "base/text/utf8.h"
#include "client-core/http/url.h"
#include "platform/env/env.h"

namespace vesk::local_models {
namespace {

bool all_ascii_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host the HTTP library reads from `address`, which is the host its
// requests go to, without the brackets of an IPv6 literal; nothing when it
// cannot read the address at all.
std::optional<std::string> library_host_of(std::string_view address) {
  const std::optional<http::ParsedUrl> url = http::ParsedUrl::parse(address);
  if (!url) return std::nullopt;
  std::optional<std::string> host = url->part(http::UrlPart::Host);
  if (host && host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  return host;
}

Error non_loopback(std::string_view host) {
  return Error(LocalModelsErrc::Refused,
               "OLLAMA_HOST nomina un host non-loopback (" + std::string(host) +
                   "): rifiutato \xE2\x80\x94 un demone remoto non puo' servire lavoro `local_only`");
}

// Named by its host alone, as the other refusal names it: the address may
// carry a password.
Error unreadable(std::string_view host) {
  return Error(LocalModelsErrc::Refused,
               "OLLAMA_HOST non e' un indirizzo leggibile (" + std::string(host) + "): rifiutato");
}

}  // namespace

std::string_view ollama_host_of(std::string_view prepared) {
  std::string_view rest = prepared;
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    if (const std::size_t close = rest.find(']', 1); close != std::string_view::npos) return rest.substr(1, close - 1);
  }
  const std::size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos && colon > 0 && all_ascii_digits(rest.substr(colon + 1))) {
    return rest.substr(0, colon);
  }
  return rest;
}

Result<std::string> ollama_base_url_from(const std::optional<std::string>& value) {
  if (!value) return std::string(kDefaultOllamaBase);
  const std::string_view trimmed = text::trim_unicode_white_space(*value);
  if (trimmed.empty()) return std::string(kDefaultOllamaBase);
  // Digits alone are a port; their range is not checked, as written.
  if (all_ascii_digits(trimmed)) return "http://127.0.0.1:" + std::string(trimmed);
  std::string prepared = trimmed.starts_with("http://") || trimmed.starts_with("https://")
                             ? std::string(trimmed)
                             : "http://" + std::string(trimmed);
  const std::string_view host = ollama_host_of(prepared);
  if (!http::is_loopback_host(text::trim_unicode_white_space(host))) return non_loopback(host);
  // The split above ends the authority at "/" only, but the HTTP library
  // also ends it at "?" or "#": "http://192.0.2.2#@127.0.0.1" passes the
  // split and connects to 192.0.2.2. What the library reads decides, and an
  // address it cannot read is refused as well.
  const std::optional<std::string> requested = library_host_of(prepared);
  if (!requested) return unreadable(host);
  if (!http::is_loopback_host(*requested)) return non_loopback(*requested);
  return prepared;
}

Result<std::string> ollama_base_url() { return ollama_base_url_from(platform::env::get_unicode("OLLAMA_HOST")); }

std::string mlx_base_url_from(const std::optional<std::string>& value) {
  if (!value) return std::string(kDefaultMlxBase);
  std::string_view trimmed = text::trim_unicode_white_space(*value);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return std::string(kDefaultMlxBase);
  return std::string(trimmed);
}

std::string mlx_base_url() { return mlx_base_url_from(platform::env::get_unicode("VESK_MLX_VLM_BASE_URL")); }

std::optional<std::uint16_t> base_url_port(std::string_view address) {
  if (const std::size_t scheme = address.find("://"); scheme != std::string_view::npos) {
    address.remove_prefix(scheme + 3);
  }
  address = address.substr(0, address.find('/'));
  if (const std::size_t colon = address.rfind(':'); colon != std::string_view::npos) address.remove_prefix(colon + 1);
  const std::optional<std::uint64_t> value = text::plus_whole_decimal(address);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

std::uint16_t ollama_port_from(const std::optional<std::string>& value) {
  if (!value) return kDefaultOllamaPort;
  const std::string_view trimmed = text::trim_unicode_white_space(*value);
  if (trimmed.empty()) return kDefaultOllamaPort;
  return base_url_port(trimmed).value_or(kDefaultOllamaPort);
}

std::uint16_t ollama_port() { return ollama_port_from(platform::env::get_unicode("OLLAMA_HOST")); }

}  // namespace vesk::local_models
