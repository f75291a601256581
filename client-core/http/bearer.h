#pragma once
// Every request that carries the gateway's or the kernel's token is built
// here, so the bearer, the JSON body and the limits are set one way: the
// gateway's call families (transport/) and the calls of the folders below
// them (the dev-light services, the kernel's drive and delivery calls). What
// an answer means stays the caller's: is_success judges the status,
// transport::refusal_of gives the parts of a refused one.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client-core/http/answer_bounds.h"
#include "client-core/http/http_client.h"

namespace vesk::http {

// Which bodies of the answer the caller reads; an unwanted one is dropped.
enum class BodyWanted { Any, SuccessOnly, None };

// Every member but `answer` has a default, so a call names only what it
// sets and what its answers may hold: one without `answer` does not build.
struct BearerRequest {
  std::string method = "GET";
  std::string url{};
  // How error texts name the request (Request::route); empty: its URL.
  std::string route{};
  // Sent as "Authorization: Bearer <token>"; copied into the request.
  std::string_view token{};
  // Set: the body, sent with "Content-Type: application/json"; unset: no body.
  std::optional<std::string> json_body{};
  // Ends the transfer when no byte moved for this long; unset: no such limit.
  std::optional<std::chrono::seconds> stall_limit{};
  // Overall time-out; unset: the client's.
  std::optional<std::chrono::milliseconds> timeout{};
  // What a success body may hold: its bytes bound the transfer, its values
  // the caller's reader (json::read_bounded). kBodyUnread for a call that
  // reads no success body (the client's own byte bound then stands).
  AnswerBounds answer;
  // Bytes kept of a refused answer's body; unset: the HTTP client's default.
  std::optional<std::uint64_t> max_error_body_bytes{};
  BodyWanted body = BodyWanted::Any;
};

// The request `spec` describes, headers in the order Authorization,
// Content-Type.
Request bearer_request(BearerRequest spec);


}  // namespace vesk::http
