#include "host-agent/address/kernel_url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

#include "base/text/utf8.h"

namespace vesk::main {
namespace {

constexpr const char* kLocalKernel = "http://127.0.0.1:3002";

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> get_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

Url parse_url(std::string_view text) {
  Url url(curl_url());
  if (!url) return nullptr;
  const std::string owned(text);
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  return url;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // Only a real dotted IPv4 address counts; "127.example.com" is a name.
  in_addr addr{};
  const std::string owned(host);
  if (::inet_pton(AF_INET, owned.c_str(), &addr) != 1) return false;
  return (reinterpret_cast<const unsigned char*>(&addr.s_addr))[0] == 127;
}

std::string risolvi_kernel_base_url(const std::optional<std::string>& kernel_base_url, std::string_view gateway_url) {
  if (kernel_base_url) {
    const std::string_view trimmed = text::trim_unicode_white_space(*kernel_base_url);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  Url url = parse_url(gateway_url);
  if (!url) return kLocalKernel;

  if (auto host = get_part(url.get(), CURLUPART_HOST)) {
    // The URL parser keeps the letter case of names; addresses compare in lower case.
    for (char& c : *host) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (is_loopback_host(*host)) return kLocalKernel;
    curl_url_set(url.get(), CURLUPART_HOST, host->c_str(), 0);
  }
  curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_PATH, "", 0);
  auto text = get_part(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!text) return kLocalKernel;
  while (!text->empty() && text->back() == '/') text->pop_back();
  return *text;
}

}  // namespace vesk::main
