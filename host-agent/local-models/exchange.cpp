#include "host-agent/local-models/exchange.h"

#include <utility>

#include "client-core/http/status.h"
#include "host-agent/local-models/endpoints.h"
#include "json/core/reader.h"

namespace vesk::local_models {

Result<http::Client> model_server_client(std::chrono::milliseconds limit) {
  http::ClientOptions options;
  options.timeout = limit;
  // Work for a local model must stay on this machine, proxy variables or not.
  options.direct = true;
  auto client = http::Client::create(std::move(options));
  if (!client.ok()) return Error(LocalModelsErrc::Client, "http client: " + client.error().message());
  return std::move(client).value();
}

boost::asio::awaitable<Result<json::Value>> post_for_json(const http::Client& client, std::string_view server,
                                                          std::string url, std::string body) {
  http::Request request = http::Request::with("POST", std::move(url), std::move(body));
  request.headers.push_back({"Content-Type", "application/json"});
  auto opening = client.open(std::move(request));
  Result<http::ResponseStream> opened = co_await std::move(opening);
  if (!opened.ok()) {
    co_return Error(LocalModelsErrc::Request, std::string(server) + " request failed: " + opened.error().message());
  }
  http::ResponseStream stream = std::move(opened).value();
  const int status = stream.head().status;
  if (!http::is_success(status)) {
    co_return Error(LocalModelsErrc::Status, std::string(server) + " returned HTTP " + std::to_string(status));
  }
  std::string text;
  while (true) {
    auto pulling = stream.next();
    Result<std::optional<std::string>> chunk = co_await std::move(pulling);
    if (!chunk.ok()) {
      co_return Error(LocalModelsErrc::NotJson, std::string(server) + " response not JSON: " + chunk.error().message());
    }
    if (!*chunk) break;
    text += **chunk;
  }
  Result<json::Value> parsed = json::parse(text);
  if (!parsed.ok()) {
    co_return Error(LocalModelsErrc::NotJson, std::string(server) + " response not JSON: " + parsed.error().message());
  }
  co_return std::move(parsed).value();
}

boost::asio::awaitable<std::optional<json::Value>> get_json(const http::Client& client, std::string url) {
  auto sending = client.send(http::Request::get(std::move(url)));
  Result<http::Response> answer = co_await std::move(sending);
  if (!answer.ok() || !http::is_success(answer->status)) co_return std::nullopt;
  Result<json::Value> parsed = json::parse(answer->body);
  if (!parsed.ok()) co_return std::nullopt;
  co_return std::move(parsed).value();
}

}  // namespace vesk::local_models
