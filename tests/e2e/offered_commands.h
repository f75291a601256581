#pragma once
// Commands the gateway double offers one a pull, in the order a test queues
// them (before the agent starts or while it runs); a pull with none queued
// is answered 204.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fake-gateway/fake_gateway.h"

namespace vesk::testing {

class OfferedCommands {
 public:
  // The commands the next pulls offer, after those queued already.
  void offer(std::vector<std::string> commands) {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (std::string& c : commands) queued_.push_back(std::move(c));
  }

  // The pull's responder; `this` must outlive the gateway's use of it.
  Responder responder() {
    return [this](const RecordedRequest&) {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (queued_.empty()) return FakeReply::with_status(204);
      FakeReply reply = FakeReply::json(200, queued_.front());
      queued_.pop_front();
      return reply;
    };
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> queued_;
};

}  // namespace vesk::testing
