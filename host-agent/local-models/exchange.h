#pragma once
// One HTTP exchange with a local model server: a client of its own with a
// whole-request time limit, built for this call and dropped after it. The
// agent's client follows no redirect and speaks only http and https, and
// this one ignores the proxy variables, so neither a local server nor the
// environment can send work meant to stay on this machine elsewhere.
// Include only from async code.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "client-core/http/http_client.h"
#include "json/core/value.h"

namespace vesk::local_models {

// A direct client whose every request ends after `limit`; the error is
// LocalModelsErrc::Client, "http client: <error>".
Result<http::Client> model_server_client(std::chrono::milliseconds limit);

// POSTs `body` (compact JSON) to `url` and reads the answer as JSON. The
// errors name `server` ("ollama", "mlx-vlm"): "<server> request failed: ..."
// (no head), "<server> returned HTTP <status>" (outside 200..299, the body
// not read), "<server> response not JSON: ..." (body unreadable or no JSON).
boost::asio::awaitable<Result<json::Value>> post_for_json(const http::Client& client, std::string_view server,
                                                          std::string url, std::string body);

// GETs `url` and reads a 2xx answer as JSON; nothing on any failure.
boost::asio::awaitable<std::optional<json::Value>> get_json(const http::Client& client, std::string url);

}  // namespace vesk::local_models
