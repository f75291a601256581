#pragma once
// The handler of "llm.agentic_turn": reads the payload and runs one turn.
// Registered only once the coding-agent preflight has passed.

#include <memory>

#include "base/runtime/sleep.h"
#include "client-core/handlers/handler.h"
#include "host-agent/coding-agent/config.h"
#include "host-agent/console-interrupt/interrupt_channel.h"

namespace vesk::llm_agentic {

class LlmAgenticTurnHandler final : public handlers::CommandHandler {
 public:
  // `sleeper` must outlive the handler.
  LlmAgenticTurnHandler(coding_agent::AgenticTurnConfig settings,
                        std::shared_ptr<console_interrupt::InterruptSender> interrupt, runtime::Sleeper& sleeper);

  // An unreadable payload is Invalid ("llm.agentic_turn payload invalid:
  // ..."), logged at WARN, and starts nothing; otherwise the turn's outcome.
  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch) override;

 private:
  coding_agent::AgenticTurnConfig settings_;
  std::shared_ptr<console_interrupt::InterruptSender> interrupt_;
  runtime::Sleeper* sleeper_;
};

}  // namespace vesk::llm_agentic
