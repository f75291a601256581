/*
 * Serves the three device calls of a FakeGateway from one State that the test fills while the
 * agent runs. The constructor registers a handler per call, and each handler holds its own
 * shared_ptr to the State, so the routes stay usable after the SessionRoutes object is gone. The
 * test's setters and the handlers take the same mutex, since they run on different threads. Pull
 * and event replies are used up one by one, while the state reply is kept and given again.
 */
#include "tests/fake-gateway/session_routes.h"

#include <deque>
#include <mutex>

namespace vesk::testing {

struct SessionRoutes::State {
  std::mutex mu;
  std::deque<FakeReply> pulls;
  std::function<void()> hold;
  std::deque<FakeReply> event_replies;
  FakeReply state_reply = FakeReply::with_status(204);
};

// The command goes in as it stands, so it must already be valid JSON: `null` gives
// {"command":null}.
std::string wrapped_command(std::string_view command_json) {
  return "{\"command\":" + std::string(command_json) + "}";
}

SessionRoutes::SessionRoutes(FakeGateway& gateway) : state_(std::make_shared<State>()) {
  gateway.route("GET", device_routes::kPull, Responder([state = state_](const RecordedRequest&) {
                  std::function<void()> hold;
                  {
                    std::lock_guard lock(state->mu);
                    if (!state->pulls.empty()) {
                      FakeReply reply = std::move(state->pulls.front());
                      state->pulls.pop_front();
                      return reply;
                    }
                    // The hold is copied out here and runs after the lock is released, so it may
                    // call queue_pull or the other setters without deadlock. A reply it queues
                    // goes to the next pull, because this one still answers 204.
                    hold = state->hold;
                  }
                  if (hold) hold();
                  return FakeReply::with_status(204);
                }));
  gateway.route("POST", device_routes::kEvents, Responder([state = state_](const RecordedRequest&) {
                  std::lock_guard lock(state->mu);
                  if (state->event_replies.empty()) return event_ack("accepted");
                  FakeReply reply = std::move(state->event_replies.front());
                  state->event_replies.pop_front();
                  return reply;
                }));
  gateway.route("POST", device_routes::kState, Responder([state = state_](const RecordedRequest&) {
                  std::lock_guard lock(state->mu);
                  return state->state_reply;
                }));
}

void SessionRoutes::queue_pull(FakeReply reply) {
  std::lock_guard lock(state_->mu);
  state_->pulls.push_back(std::move(reply));
}

void SessionRoutes::queue_command(std::string body) { queue_pull(FakeReply::json(200, std::move(body))); }

void SessionRoutes::on_hold(std::function<void()> hold) {
  std::lock_guard lock(state_->mu);
  state_->hold = std::move(hold);
}

void SessionRoutes::queue_event_reply(FakeReply reply) {
  std::lock_guard lock(state_->mu);
  state_->event_replies.push_back(std::move(reply));
}

// Both texts are inserted without escaping, so they must not contain quotes or backslashes.
FakeReply SessionRoutes::event_ack(std::string_view status, std::optional<std::string_view> reason) {
  // The agent reads the recorded key but never compares it; a fixed one does.
  std::string body = R"({"idempotencyKey":"K","status":")" + std::string(status) + "\"";
  if (reason) body += R"(,"reason":")" + std::string(*reason) + "\"";
  body += R"(,"serverEventId":"srv-1"})";
  return FakeReply::json(200, std::move(body));
}

void SessionRoutes::answer_state(FakeReply reply) {
  std::lock_guard lock(state_->mu);
  state_->state_reply = std::move(reply);
}

}  // namespace vesk::testing
