#include "client-core/http/url.h"

#include <curl/curl.h>

#include <memory>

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

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

Url parse(const std::string& text, unsigned int flags) {
  Url url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return nullptr;
  return url;
}

bool has_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return false;
  const bool present = value[0] != '\0';
  curl_free(value);
  return present;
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

std::string encode_path_segment(std::string_view value) {
  return percent_encode(value, value == "." || value == "..");
}

std::string encode_query_value(std::string_view value) { return percent_encode(value, false); }

std::string redact_url(std::string_view url) {
  // Read the text the way the transfer reads it (a missing scheme is guessed),
  // so that whatever the transfer would send as credentials is what is hidden.
  const std::string owned(url);
  const auto guessed = parse(owned, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  if (!guessed) return hide_to_last_at(url, scheme_prefix_length(url));
  if (!has_part(guessed.get(), CURLUPART_USER) && !has_part(guessed.get(), CURLUPART_PASSWORD) &&
      !has_part(guessed.get(), CURLUPART_OPTIONS)) {
    return owned;
  }
  // With a written scheme the authority follows "scheme:" and its slashes;
  // with a guessed one the text starts with it.
  const bool written_scheme = parse(owned, CURLU_NON_SUPPORT_SCHEME) != nullptr;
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

}  // namespace vesk::http
