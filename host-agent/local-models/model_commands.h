#pragma once
// llm.model.list and llm.model.install, over the `ollama` program.
//
// The list runs `ollama list` (never through a shell) and reads the columns
// it prints; it answers an empty list whenever it cannot list. The run is
// bounded: a program that does not end within the bound is killed with its
// process group and counts as a failed run.
//
// The install starts `ollama pull <model>` with every stream on the null
// device and returns at once; the pull runs on in a session of its own, the
// agent never waits for it, and a thread reaps it when it ends so that it
// does not linger as a zombie. The gateway sees the result in the next
// inventory or list. Include only from async code.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "client-core/command/command.h"
#include "client-core/handlers/handler.h"
#include "json/core/record.h"
#include "json/core/value.h"
#include "platform/process/start_slots.h"

namespace vesk::runtime {
class BlockingPool;
}

namespace vesk::local_models {

struct ListPayload {
  std::optional<std::string> runtime;  // absent, null and "ollama" list Ollama
};
inline auto json_describe(json::Of<ListPayload>) {
  return json::record<ListPayload>("ListPayload", json::optional("runtime", &ListPayload::runtime));
}
// Null counts as a payload without fields.
Result<ListPayload> read_list_payload(const json::Value& payload);

struct InstallPayload {
  std::string runtime;
  std::string model_id;  // trimmed before use
  std::optional<std::string> source;
};
inline auto json_describe(json::Of<InstallPayload>) {
  return json::record<InstallPayload>("P", json::required("runtime", &InstallPayload::runtime),
                                      json::required("modelId", &InstallPayload::model_id),
                                      json::optional("source", &InstallPayload::source));
}

// One model entry per line of `ollama list` output after the header line:
// the first column as "modelId", and "sizeBytes" from the first number
// followed by B, KB, MB, GB or TB (any ASCII case; decimal units; a size
// beyond 64 bits, however large its number, saturates), left out when there
// is none. Lines without a token give nothing.
json::Array parse_ollama_list(std::string_view output);

struct ListContext {
  // How long `ollama list` may run.
  std::chrono::milliseconds bound{10000};
  // Runs the program; null runs it on the calling thread.
  runtime::BlockingPool* blocking = nullptr;
};

// Success with {"models": [...]}; terminal for an unreadable payload.
boost::asio::awaitable<handlers::HandlerOutput> llm_model_list_run(const ListContext& context,
                                                                   const command::DeviceCommand& command,
                                                                   log::PeerLog log = {});

// The model downloads that may run at once, whichever lives of the agent
// started them.
inline constexpr std::size_t kMaxRunningPulls = 4;
// The kind of their slots (platform::process::StartSlots).
inline constexpr std::string_view kPullSlotKind = "model-download";

// Starts `ollama pull <model_id>` from PATH in a session of its own, its
// output on the null device, and leaves it running; it is reaped when it
// ends. It holds one of `slots` (its standard input) while any process of
// it runs. The process id, or LocalModelsErrc::Spawn with "failed to spawn
// `ollama pull`: <system error>", or, while every slot is held, "failed to
// spawn `ollama pull`: 4 model downloads already run, the most at once; ask
// again once one has ended".
Result<pid_t> start_ollama_pull(const std::string& model_id, const platform::process::StartSlots& slots);

// Success with the install result ("status" "started" or "failed");
// terminal for an unreadable payload. Pulls come from the model library
// only: a `modelId` whose first component names a registry host (any name
// of three components or more, or one whose first component looks like a
// host) is refused like another `source`, naming that host, before
// anything starts.
struct InstallContext {
  // Takes the start: handing it to the service's unit of its own waits on
  // that unit (seconds when it is busy), which no runtime thread may do.
  // Null takes it on the calling thread.
  runtime::BlockingPool* blocking = nullptr;
  // The downloads' slots (kMaxRunningPulls of kPullSlotKind in a folder of
  // the agent's own); absent: every install is refused.
  std::optional<platform::process::StartSlots> slots;
};

boost::asio::awaitable<handlers::HandlerOutput> llm_model_install_run(const InstallContext& context,
                                                                      const command::DeviceCommand& command,
                                                                      log::PeerLog log = {});

class LlmModelListHandler final : public handlers::CommandHandler {
 public:
  explicit LlmModelListHandler(ListContext context = {}) : context_(context) {}
  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch dispatch) override {
    return llm_model_list_run(context_, command, std::move(dispatch.log));
  }

 private:
  ListContext context_;
};

class LlmModelInstallHandler final : public handlers::CommandHandler {
 public:
  explicit LlmModelInstallHandler(InstallContext context = {}) : context_(std::move(context)) {}
  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch dispatch) override {
    return llm_model_install_run(context_, command, std::move(dispatch.log));
  }

 private:
  InstallContext context_;
};

}  // namespace vesk::local_models
