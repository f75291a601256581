#pragma once
// llm.model.serve and llm.model.unserve: warm a model into the Ollama
// daemon's memory for 30 minutes, or unload it now, with one generate
// request that carries no prompt. Only "ollama" is served. Every outcome but
// an unreadable payload is a completed command whose "status" says what
// happened. Include only from async code.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "base/error/result.h"
#include "client-core/command/command.h"
#include "client-core/handlers/handler.h"
#include "json/core/record.h"
#include "json/core/value.h"

namespace vesk::local_models {

inline constexpr std::chrono::seconds kServeTimeout{120};
inline constexpr std::chrono::seconds kUnserveTimeout{15};

struct ServePayload {
  std::string runtime;
  std::string model_id;  // used as given, blanks and all
};
inline auto json_describe(json::Of<ServePayload>) {
  return json::record<ServePayload>("P", json::required("runtime", &ServePayload::runtime),
                                    json::required("modelId", &ServePayload::model_id));
}

// POSTs {"keep_alive": keep_alive, "model": model} to the Ollama base's
// /api/generate within `limit`; only the status counts. The error texts:
// "http client: ...", the OLLAMA_HOST refusal, "ollama request failed:
// ...", "ollama returned HTTP <status>".
boost::asio::awaitable<Result<void>> ollama_generate(std::chrono::milliseconds limit, json::Value keep_alive,
                                                     std::string model);

boost::asio::awaitable<handlers::HandlerOutput> llm_model_serve_run(const command::DeviceCommand& command,
                                                                    log::PeerLog log = {});
boost::asio::awaitable<handlers::HandlerOutput> llm_model_unserve_run(const command::DeviceCommand& command,
                                                                      log::PeerLog log = {});

class LlmModelServeHandler final : public handlers::CommandHandler {
 public:
  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch dispatch) override {
    return llm_model_serve_run(command, std::move(dispatch.log));
  }
};

class LlmModelUnserveHandler final : public handlers::CommandHandler {
 public:
  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch dispatch) override {
    return llm_model_unserve_run(command, std::move(dispatch.log));
  }
};

}  // namespace vesk::local_models
