#pragma once
// One HTTP exchange with a local model server: a client of its own with a
// whole-request time limit, built for this call and dropped after it. The
// agent's client follows no redirect and speaks only http and https, and
// this one ignores the proxy variables, so neither a local server nor the
// environment can send work meant to stay on this machine elsewhere.
//
// An answer is never held whole nor built into a tree: its body goes, as it
// arrives, through a StreamPicker into what the caller reads of it, within a
// bound on its bytes and on its values.
// Include only from async code.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "client-core/http/http_client.h"
#include "host-agent/local-models/pick.h"

namespace vesk::local_models {

// What one answer may hold.
struct AnswerBounds {
  std::uint64_t max_bytes = http::kDefaultMaxBodyBytes;
  std::size_t max_values = 0;
};

// A direct client whose every request ends after `limit`; the error is
// LocalModelsErrc::Client, "http client: <error>".
Result<http::Client> model_server_client(std::chrono::milliseconds limit);

// POSTs `body` (compact JSON) to `url` and reads the answer into `target`.
// The errors name `server` ("ollama", "mlx-vlm"): "<server> request failed:
// ..." (no head), "<server> returned HTTP <status>" (outside 200..299, the
// body not read), "<server> response not JSON: ..." (body unreadable or no
// JSON), "<server> response too large: ..." (past `bounds`).
boost::asio::awaitable<Result<void>> post_and_pick(const http::Client& client, std::string_view server,
                                                   std::string url, std::string body, PickTarget& target,
                                                   AnswerBounds bounds);

// GETs `url` and reads a 2xx answer into `target`; false on any failure.
boost::asio::awaitable<bool> get_and_pick(const http::Client& client, std::string url, PickTarget& target,
                                          AnswerBounds bounds);

}  // namespace vesk::local_models
