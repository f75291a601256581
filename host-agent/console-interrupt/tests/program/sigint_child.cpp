// Raises SIGINT at itself twice. "listener": with the listener started, then
// prints the channel's count and exits 0. "none": with a channel but no
// listener, as the agent runs without the coding-agent handler; the first
// SIGINT should end it, so reaching the end exits 3.
#include <signal.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "host-agent/console-interrupt/sigint_listener.h"

int main(int argc, char** argv) {
  using namespace vesk::console_interrupt;
  const bool listen = argc > 1 && std::strcmp(argv[1], "listener") == 0;
  boost::asio::io_context io;
  auto sender = interrupt_channel_new();
  if (listen && !sigint_listener(io, sender)) return 4;
  ::raise(SIGINT);
  ::raise(SIGINT);
  if (!listen) return 3;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sender->count() < 2 && std::chrono::steady_clock::now() < give_up) {
    io.run_one_for(std::chrono::milliseconds(100));
  }
  std::printf("count=%llu\n", static_cast<unsigned long long>(sender->count()));
  return sender->count() == 2 ? 0 : 5;
}
