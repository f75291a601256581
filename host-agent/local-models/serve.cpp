#include "host-agent/local-models/serve.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/log/log.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "client-core/http/status.h"
#include "host-agent/local-models/endpoints.h"
#include "host-agent/local-models/exchange.h"
#include "host-agent/local-models/log_target.h"
#include "json/core/writer.h"

namespace vesk::local_models {
namespace {

// What differs between loading and unloading.
struct ServeMode {
  std::string_view kind;         // "llm.model.serve"
  std::string_view verb;         // "serve", in the refusal
  std::chrono::seconds limit;
  bool served;                   // the result's "served"
  std::string_view log_ok;
};

constexpr ServeMode kServe{"llm.model.serve", "serve", kServeTimeout, true, "llm.model.serve ok (warmed)"};
constexpr ServeMode kUnserve{"llm.model.unserve", "unserve", kUnserveTimeout, false,
                             "llm.model.unserve ok (unloaded)"};

json::Value serve_result(std::string_view status, const std::string& runtime, const std::string& model_id,
                         std::optional<bool> served, std::optional<std::string> error) {
  json::Object result;
  if (error) result.set("error", std::move(*error));
  result.set("modelId", model_id);
  // The port Ollama listens on by default, whatever OLLAMA_HOST says.
  if (served && *served) result.set("port", kDefaultOllamaPort);
  result.set("runtime", runtime);
  if (served) result.set("served", *served);
  result.set("status", std::string(status));
  return result;
}

boost::asio::awaitable<handlers::HandlerOutput> serve_run(const ServeMode& mode, const command::DeviceCommand& command,
                                                          log::PeerLog log) {
  Result<ServePayload> read = json::read_value<ServePayload>(command.payload);
  if (!read.ok()) co_return handlers::Invalid{std::string(mode.kind) + " payload invalid: " + read.error().message()};
  const ServePayload& payload = *read;

  if (payload.runtime != "ollama") {
    std::string refusal = std::string(mode.verb) + " not yet supported for runtime '" + payload.runtime +
                          "' (ollama only this slice)";
    co_return handlers::Completed{serve_result("failed", payload.runtime, payload.model_id, std::nullopt,
                                               std::move(refusal))};
  }

  json::Value keep_alive = mode.served ? json::Value("30m") : json::Value(0);
  auto generating = ollama_generate(std::chrono::duration_cast<std::chrono::milliseconds>(mode.limit),
                                    std::move(keep_alive), payload.model_id);
  Result<void> done = co_await std::move(generating);
  if (!done.ok()) {
    co_return handlers::Completed{
        serve_result("failed", "ollama", payload.model_id, std::nullopt, done.error().message())};
  }
  log.info(kLogTarget, mode.log_ok,
           {{"command_id", vesk::command::logged_id(command.id)}, {"model", payload.model_id}});
  co_return handlers::Completed{serve_result("ok", "ollama", payload.model_id, mode.served, std::nullopt)};
}

}  // namespace

boost::asio::awaitable<Result<void>> ollama_generate(std::chrono::milliseconds limit, json::Value keep_alive,
                                                     std::string model) {
  auto client = model_server_client(limit);
  if (!client.ok()) co_return std::move(client).error();
  auto base = ollama_base_url();
  if (!base.ok()) co_return std::move(base).error();

  const json::Value body(json::Object{{"keep_alive", std::move(keep_alive)}, {"model", std::move(model)}});
  http::Request request = http::Request::with("POST", *base + "/api/generate", json::write_compact(body));
  request.headers.push_back({"Content-Type", "application/json"});
  // Only the status counts: the exchange ends with the head, and dropping
  // the stream ends the transfer, so a slow body cannot turn an answered
  // request into a time-out.
  request.want_body = [](const http::ResponseHead&) { return false; };
  auto opening = client->open(std::move(request));
  Result<http::ResponseStream> answer = co_await std::move(opening);
  if (!answer.ok()) co_return Error(LocalModelsErrc::Request, "ollama request failed: " + answer.error().message());
  const int status = answer->head().status;
  if (!http::is_success(status)) {
    co_return Error(LocalModelsErrc::Status, "ollama returned HTTP " + std::to_string(status));
  }
  co_return ok();
}

boost::asio::awaitable<handlers::HandlerOutput> llm_model_serve_run(const command::DeviceCommand& command,
                                                                    log::PeerLog log) {
  return serve_run(kServe, command, std::move(log));
}

boost::asio::awaitable<handlers::HandlerOutput> llm_model_unserve_run(const command::DeviceCommand& command,
                                                                      log::PeerLog log) {
  return serve_run(kUnserve, command, std::move(log));
}

}  // namespace vesk::local_models
