/*
 * Opens one request and streams the answer's body into the caller's PickTarget. Both entry points
 * put the byte bound on the request, open it and check the status before pick_body runs, so an
 * answer outside 2xx leaves the target untouched. A body that fails midway may already have filled
 * part of the target, so its contents count only after success.
 */
#include "host-agent/local-models/exchange.h"

#include <utility>

#include "client-core/http/status.h"
#include "host-agent/local-models/endpoints.h"

namespace vesk::local_models {
namespace {

// Pulls the body of `stream` through a picker into `target`.
boost::asio::awaitable<Result<void>> pick_body(http::ResponseStream& stream, PickTarget& target,
                                               const AnswerBounds& bounds) {
  StreamPicker picker(target, bounds.max_values);
  while (true) {
    auto pulling = stream.next();
    Result<std::optional<std::string>> chunk = co_await std::move(pulling);
    if (!chunk.ok()) {
      // The byte bound surfaces as an error of the stream, while the value bound is the picker's
      // own and comes back through feed. Any other read error counts as NotJson.
      const bool too_long = chunk.error().is(http::HttpErrc::TooLarge);
      co_return Error(too_long ? LocalModelsErrc::TooLarge : LocalModelsErrc::NotJson,
                      too_long ? "more than " + std::to_string(bounds.max_bytes) + " bytes" : chunk.error().message());
    }
    if (!*chunk) break;
    Result<void> fed = picker.feed(**chunk);
    // The chunk is given back only after feed has returned, and before the result is checked, so
    // this happens for a failed feed too.
    stream.recycle(std::move(**chunk));
    if (!fed.ok()) co_return fed;
  }
  co_return picker.finish();
}

http::Request bounded(http::Request request, const AnswerBounds& bounds) {
  // Only the byte bound belongs to the request; max_values goes to the StreamPicker in pick_body.
  request.max_body_bytes = bounds.max_bytes;
  // An error's body says nothing the caller uses.
  request.max_error_body_bytes = 0;
  return request;
}

}  // namespace

Result<http::Client> model_server_client(std::chrono::milliseconds limit) {
  http::ClientOptions options;
  options.timeout = limit;
  // Work for a local model must stay on this machine, proxy variables or not.
  options.direct = true;
  auto client = http::Client::create(std::move(options));
  if (!client.ok()) return Error(LocalModelsErrc::Client, "http client: " + client.error().message());
  return std::move(client).value();
}

boost::asio::awaitable<Result<void>> post_and_pick(const http::Client& client, std::string_view server,
                                                   std::string url, std::string body, PickTarget& target,
                                                   AnswerBounds bounds) {
  http::Request request = bounded(http::Request::with("POST", std::move(url), std::move(body)), bounds);
  request.headers.push_back({"Content-Type", "application/json"});
  auto opening = client.open(std::move(request));
  Result<http::ResponseStream> opened = co_await std::move(opening);
  if (!opened.ok()) {
    // Opening can already report TooLarge, before a chunk is pulled. It gets the same code here as
    // a body that passes the bound midway, so callers test for one code.
    if (opened.error().is(http::HttpErrc::TooLarge)) {
      co_return Error(LocalModelsErrc::TooLarge, std::string(server) + " response too large: more than " +
                                                     std::to_string(bounds.max_bytes) + " bytes");
    }
    co_return Error(LocalModelsErrc::Request, std::string(server) + " request failed: " + opened.error().message());
  }
  http::ResponseStream stream = std::move(opened).value();
  const int status = stream.head().status;
  if (!http::is_success(status)) {
    co_return Error(LocalModelsErrc::Status, std::string(server) + " returned HTTP " + std::to_string(status));
  }
  // pick_body takes the stream, target and bounds by reference. The first and last live in this
  // coroutine's frame, which waits until picking ends; the target must be kept alive by the
  // caller.
  auto picking = pick_body(stream, target, bounds);
  Result<void> picked = co_await std::move(picking);
  if (!picked.ok()) {
    if (picked.error().is(LocalModelsErrc::TooLarge)) {
      co_return Error(LocalModelsErrc::TooLarge, std::string(server) + " response too large: " + picked.error().message());
    }
    co_return Error(LocalModelsErrc::NotJson, std::string(server) + " response not JSON: " + picked.error().message());
  }
  co_return ok();
}

boost::asio::awaitable<bool> get_and_pick(const http::Client& client, std::string url, PickTarget& target,
                                          AnswerBounds bounds) {
  auto opening = client.open(bounded(http::Request::get(std::move(url)), bounds));
  Result<http::ResponseStream> opened = co_await std::move(opening);
  // The head is read only when opening succeeded; the order of the two tests matters.
  if (!opened.ok() || !http::is_success(opened->head().status)) co_return false;
  auto picking = pick_body(*opened, target, bounds);
  Result<void> picked = co_await std::move(picking);
  co_return picked.ok();
}

}  // namespace vesk::local_models
