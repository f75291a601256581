#include "client-core/records/redeem_response.h"

#include <curl/curl.h>

#include <memory>
#include <string>

#include "base/rfc3339/rfc3339.h"

namespace vesk::records {

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

// One part of a parsed URL, or an empty text when it has none.
std::string url_part(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  std::unique_ptr<char, CurlTextDeleter> owned(raw);
  return std::string(raw);
}

}  // namespace

Result<RedeemResponse> read_redeem_response(std::string_view body) { return json::read_text<RedeemResponse>(body); }

bool redeem_response_binds(const RedeemResponse& reply, const RedeemRequest& request) {
  return reply.delivery_id == request.delivery_id && reply.root_id == request.root_id &&
         reply.relative_path == request.relative_path && equal_ignoring_ascii_case(reply.sha256, request.sha256) &&
         reply.size_bytes == request.size_bytes && rfc3339_to_unix_ms(reply.expires_at).has_value();
}

bool is_valid_download_url(std::string_view url) {
  // The parser reads a C string: an embedded NUL would hide the rest of the
  // text from the check while a later user might still see it.
  if (url.find('\0') != std::string_view::npos) return false;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return false;
  const std::string text(url);
  // No default scheme: a reference without one is not absolute.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  const std::string scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return false;
  return !url_part(u.get(), CURLUPART_HOST).empty();
}

}  // namespace vesk::records
