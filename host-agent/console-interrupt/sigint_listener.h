#pragma once
// The console interrupt listener: Ctrl-C (SIGINT) must not stop the agent;
// it only interrupts the coding-agent turns running at that moment. Start it
// only together with the coding-agent handler: without it the agent catches
// no SIGINT and the signal keeps its default effect (the process ends).

#include <memory>

#include "host-agent/console-interrupt/interrupt_channel.h"

namespace boost::asio {
class io_context;
}

namespace vesk::console_interrupt {

// Catches SIGINT from now on and starts the listener task on `io`: each
// interrupt logs INFO "SIGINT — interrupting in-flight llm.agentic_turn(s)"
// (target "vesk_drovane_host_agent_nq") and adds one to the channel. The task
// runs until `io` ends, and so does the catching. When the signal cannot be
// caught it logs ERROR "SIGINT listener failed: <error> — interrupt channel
// down" and returns false; the agent goes on without it.
bool sigint_listener(boost::asio::io_context& io, std::shared_ptr<InterruptSender> sender);

}  // namespace vesk::console_interrupt
