/*
 * Turns a BearerRequest into the Request the HTTP client takes, moving the owned strings out of
 * the spec and copying the token into its header.
 */
#include "client-core/http/bearer.h"

#include <utility>

#include "client-core/http/status.h"

namespace vesk::http {

Request bearer_request(BearerRequest spec) {
  Request request = Request::with(std::move(spec.method), std::move(spec.url));
  request.route = std::move(spec.route);
  request.headers.push_back({"Authorization", "Bearer " + std::string(spec.token)});
  if (spec.json_body) {
    request.body = std::move(*spec.json_body);
    request.headers.push_back({"Content-Type", "application/json"});
  }
  request.stall_timeout = spec.stall_limit;
  request.timeout = spec.timeout;
  // With kBodyUnread's 0 bytes the request keeps its default bound, not a limit of zero.
  if (spec.answer.bytes > 0) request.max_body_bytes = spec.answer.bytes;
  if (spec.max_error_body_bytes) request.max_error_body_bytes = *spec.max_error_body_bytes;
  switch (spec.body) {
    case BodyWanted::Any:
      break;
    case BodyWanted::SuccessOnly:
      // Judged from the status alone: a 404's body is unwanted, whatever max_error_body_bytes
      // says.
      request.want_body = [](const ResponseHead& head) { return is_success(head.status); };
      break;
    case BodyWanted::None:
      request.want_body = [](const ResponseHead&) { return false; };
      break;
  }
  return request;
}

}  // namespace vesk::http
