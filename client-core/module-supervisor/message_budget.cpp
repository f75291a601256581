#include "client-core/module-supervisor/message_budget.h"

#include <algorithm>
#include <cstdint>

namespace vesk::module_supervisor {

namespace {

// A read is bounded (a line and the blank lines before it), so any debt is
// too; this only keeps a count from wrapping when it is made signed.
std::int64_t units(std::size_t count) {
  return static_cast<std::int64_t>(std::min<std::size_t>(count, std::size_t{1} << 40));
}

}  // namespace

MessageBudget::MessageBudget(runtime::Sleeper& sleeper)
    : clock_(sleeper.clock()),
      messages_(static_cast<std::int64_t>(kMessageBurst), 1, kMessageInterval, clock_.steady_now()),
      bytes_(sleeper, kOutputReadPace),
      values_(kValueBurst, kValuesPerInterval, kValueInterval, clock_.steady_now()) {}

std::chrono::steady_clock::duration MessageBudget::until_room() {
  const auto now = clock_.steady_now();
  messages_.refill(now);
  values_.refill(now);
  return std::max({messages_.until(static_cast<std::int64_t>(kMessagesPerResume), now), bytes_.until_room(now),
                   values_.until(kValuesPerResume, now)});
}

void MessageBudget::spend(std::size_t values) {
  const auto now = clock_.steady_now();
  messages_.refill(now);
  values_.refill(now);
  messages_.take(1, /*debt=*/false);
  values_.take(units(values), /*debt=*/true);
}

}  // namespace vesk::module_supervisor
