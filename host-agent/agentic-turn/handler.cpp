#include "host-agent/agentic-turn/handler.h"

#include "base/log/log.h"
#include "client-core/command/command.h"
#include "client-core/command/logged_id.h"
#include "host-agent/agentic-turn/payload.h"
#include "host-agent/agentic-turn/runner.h"

namespace vesk::llm_agentic {

LlmAgenticTurnHandler::LlmAgenticTurnHandler(coding_agent::AgenticTurnConfig settings,
                                             std::shared_ptr<console_interrupt::InterruptSender> interrupt,
                                             runtime::Sleeper& sleeper)
    : settings_(std::move(settings)), interrupt_(std::move(interrupt)), sleeper_(&sleeper) {}

boost::asio::awaitable<handlers::HandlerOutput> LlmAgenticTurnHandler::handle(const command::DeviceCommand& command,
                                                                              handlers::Dispatch dispatch) {
  const json::Value copy = command.payload;
  auto payload = read_payload(copy);
  if (!payload.ok()) {
    dispatch.log.warn(kLogTarget, "[llm-agentic] payload validation failed: " + payload.error().message(),
                      {{"command_id", vesk::command::logged_id(command.id)}});
    co_return handlers::Invalid{payload_invalid_message(payload.error())};
  }
  TurnContext context;
  context.config = &settings_;
  context.interrupt = interrupt_.get();
  context.sleeper = sleeper_;
  context.log = std::move(dispatch.log);
  co_return co_await run_turn(context, std::move(payload).value(), command.id);
}

}  // namespace vesk::llm_agentic
