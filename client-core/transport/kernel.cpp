#include "client-core/transport/kernel.h"

#include <utility>

#include "client-core/http/bearer.h"
#include "client-core/http/url.h"

namespace vesk::transport {

std::string kernel_project_url(std::string_view kernel_base, std::string_view project_id, std::string_view rest) {
  std::string url(kernel_base);
  url += "/api/p/";
  url += http::encode_path_segment(project_id);
  url += rest;
  return url;
}

http::Request kernel_json_post(std::string url, std::string_view bearer_token, std::string body) {
  return http::bearer_request(
      {.method = "POST", .url = std::move(url), .token = bearer_token, .json_body = std::move(body)});
}

}  // namespace vesk::transport
