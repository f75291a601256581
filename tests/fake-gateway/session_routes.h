#pragma once
// The device calls of the session loop on the gateway double: the command
// pull, the device state report and the device events, served from queues
// that a test fills.
//
//   FakeGateway gw;
//   SessionRoutes device(gw);
//   device.queue_command(wrapped_command(R"({"id":"c1","kind":"print.escpos","payload":{}})"));
//   device.on_hold([&] { clock.advance(20s); });  // an empty pull is a held long poll
//   device.queue_event_reply(SessionRoutes::event_ack("rejected", "payload_too_large"));
//
// Routes added to the gateway afterwards take precedence, as for any route.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tests/fake-gateway/fake_gateway.h"

namespace vesk::testing {

namespace device_routes {
inline constexpr const char* kPull = "/devices/*/commands/next";  // GET
inline constexpr const char* kState = "/devices/state";            // POST
inline constexpr const char* kEvents = "/devices/*/events";        // POST
}  // namespace device_routes

// {"command": <command_json>}: the wrapped form of a pulled command.
std::string wrapped_command(std::string_view command_json);

class SessionRoutes {
 public:
  explicit SessionRoutes(FakeGateway& gateway);

  // Pull: queued replies go out in order, one per pull. With none queued the
  // pull has no command: the hold (if any) runs first, standing for a long
  // poll the gateway held open, then 204 answers.
  void queue_pull(FakeReply reply);
  // A 200 pull answer with `body` (a command bare or wrapped, or null).
  void queue_command(std::string body);
  // Runs on the gateway's thread before each empty answer.
  void on_hold(std::function<void()> hold);

  // Events: each post takes the next queued reply; with none queued it is
  // acknowledged as accepted.
  void queue_event_reply(FakeReply reply);
  // A 200 acknowledgement with `status` and, when given, `reason`.
  static FakeReply event_ack(std::string_view status, std::optional<std::string_view> reason = std::nullopt);

  // State reports get `reply` (204 until told otherwise).
  void answer_state(FakeReply reply);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vesk::testing
