#pragma once
// A module session's budget over everything the module writes on its
// standard output: every line read, whatever message it holds (a `log`, a
// `health`, a proposal, a result, or no message at all), spends one message
// before it is handled. The budget is a bucket of kMessageBurst messages,
// refilled by one every kMessageInterval (200 a second). Once it is empty
// the session stops reading until kMessagesPerResume messages are back: the
// module's output then waits in the pipe, and the full pipe holds the module
// up, not the agent. A module that writes as fast as the pipe takes costs
// the agent at most 200 handled messages a second and about ten wake-ups a
// second, and an ordinary module (a health report now and then, a result
// per command, a few log lines) never sees the budget at all.

#include <chrono>
#include <cstddef>

#include "base/time/clock.h"

namespace vesk::module_supervisor {

inline constexpr std::size_t kMessageBurst = 400;
inline constexpr std::chrono::milliseconds kMessageInterval{5};
inline constexpr std::size_t kMessagesPerResume = 20;

// One session's bucket; used from the session's strand only.
class MessageBudget {
 public:
  // Full at the start.
  explicit MessageBudget(const Clock& clock);

  // Zero when a message may be read now; else how long until
  // kMessagesPerResume messages may be.
  std::chrono::steady_clock::duration until_room();
  // Spends one message (nothing when the bucket is empty).
  void spend();

 private:
  void refill(std::chrono::steady_clock::time_point now);

  const Clock& clock_;
  std::size_t messages_ = kMessageBurst;
  // When the messages in the bucket were last counted: a message is added
  // for every whole interval since.
  std::chrono::steady_clock::time_point counted_;
};

}  // namespace vesk::module_supervisor
