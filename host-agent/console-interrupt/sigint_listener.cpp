#include "host-agent/console-interrupt/sigint_listener.h"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log/log.h"

namespace vesk::console_interrupt {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "vesk_drovane_host_agent_nq";

// Owns the registration: when the task's frame goes (its io_context ended),
// the signal set goes with it and SIGINT has its default effect again.
asio::awaitable<void> listen(std::unique_ptr<asio::signal_set> signals, std::shared_ptr<InterruptSender> sender) {
  for (;;) {
    auto [ec, signal_number] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)signal_number;
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      log::error(kTarget, "SIGINT listener failed: " + ec.message() + " — interrupt channel down");
      co_return;
    }
    log::info(kTarget, "SIGINT — interrupting in-flight llm.agentic_turn(s)");
    sender->interrupt();
  }
}

}  // namespace

bool sigint_listener(asio::io_context& io, std::shared_ptr<InterruptSender> sender) {
  // Registered here, before the task first runs, so that a SIGINT coming
  // right after this call is already caught.
  auto signals = std::make_unique<asio::signal_set>(io);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  if (ec) {
    log::error(kTarget, "SIGINT listener failed: " + ec.message() + " — interrupt channel down");
    return false;
  }
  asio::co_spawn(io, listen(std::move(signals), std::move(sender)), asio::detached);
  return true;
}

}  // namespace vesk::console_interrupt
