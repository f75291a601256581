#include "client-core/module-supervisor/log_budget.h"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "base/runtime/unless_stopped.h"
#include "client-core/module-supervisor/line_protocol.h"

namespace vesk::module_supervisor {

LogBudget::LogBudget(std::string module_id, const Clock& clock, Source source)
    : module_id_(std::move(module_id)), clock_(clock), source_(source) {}

bool LogBudget::take(std::size_t line_bytes) {
  const auto now = clock_.steady_now();
  std::lock_guard<std::mutex> lock(mutex_);
  roll_locked(now);
  if (!spent_ && line_bytes <= kLogBudgetBytes - used_) {
    used_ += line_bytes;
    return true;
  }
  // The first line that does not fit ends the window's room, so a reader
  // that asks until_room() stops reading until the next window.
  spent_ = true;
  if (suppressed_++ == 0 && owed_) owed_->set();
  return false;
}

bool LogBudget::closed() {
  const auto now = clock_.steady_now();
  std::lock_guard<std::mutex> lock(mutex_);
  roll_locked(now);
  return spent_;
}

std::chrono::steady_clock::duration LogBudget::until_room() {
  const auto now = clock_.steady_now();
  std::lock_guard<std::mutex> lock(mutex_);
  roll_locked(now);
  if (!spent_) return std::chrono::steady_clock::duration::zero();
  // roll_locked() left a window that started no later than now.
  return *window_start_ + kLogBudgetWindow - now;
}

void LogBudget::drop(std::uint64_t lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (lines > 0 && suppressed_ == 0 && owed_) owed_->set();
  suppressed_ += lines;
}

boost::asio::awaitable<void> LogBudget::tell_dropped(runtime::Sleeper& sleeper, runtime::StopRequest& stop) {
  runtime::StopCut cut(&stop);
  while (!stop.requested()) {
    std::shared_ptr<runtime::AsyncEvent> owed;
    std::chrono::steady_clock::duration left{0};
    {
      const auto now = clock_.steady_now();
      std::lock_guard<std::mutex> lock(mutex_);
      if (suppressed_ == 0) {
        if (!owed_ || owed_->is_set()) owed_ = std::make_shared<runtime::AsyncEvent>();
        owed = owed_;
      } else if (window_start_ && now >= *window_start_ && now - *window_start_ < kLogBudgetWindow) {
        left = *window_start_ + kLogBudgetWindow - now;
      } else {
        // The window has passed (or lines were counted without one): the
        // next window opens now, as a line would open it.
        roll_locked(now);
        continue;
      }
    }
    if (owed) {
      auto waiting = cut.run(runtime::until_set(*owed));
      co_await std::move(waiting);
      // The wait ends quietly when cancelled: so does the timer.
      if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none) {
        co_return;
      }
      continue;
    }
    auto sleeping = runtime::sleep_or_stop(sleeper, left, stop);
    if (!co_await std::move(sleeping)) co_return;
  }
}

bool LogBudget::window_passed() {
  const auto now = clock_.steady_now();
  std::lock_guard<std::mutex> lock(mutex_);
  return !window_start_ || now < *window_start_ || now - *window_start_ >= kLogBudgetWindow;
}

void LogBudget::roll_locked(std::chrono::steady_clock::time_point now) {
  if (window_start_ && now - *window_start_ < kLogBudgetWindow && now >= *window_start_) return;
  report_locked();
  window_start_ = now;
  used_ = 0;
  spent_ = false;
}

void LogBudget::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  report_locked();
}

void LogBudget::report_locked() {
  if (suppressed_ == 0) return;
  const std::string budget =
      std::to_string(kLogBudgetBytes) + " bytes per " + std::to_string(kLogBudgetWindow.count()) + "s";
  const std::string lines = " log budget exceeded \u2014 " + std::to_string(suppressed_) + " lines suppressed";
  if (source_ == Source::Gateway) {
    log::warn("client_core::session", "gateway" + lines, {{"budget", budget}});
  } else {
    log::warn(kLogTarget, "module" + lines, {{"module", module_id_}, {"budget", budget}});
  }
  suppressed_ = 0;
}

std::shared_ptr<LogBudget> LogShares::budget_for(const std::string& source) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto found = budgets_.find(source); found != budgets_.end()) return found->second;
  // Only the table holds these, and their windows have passed: a fresh
  // budget made later for the same source is worth the same.
  std::erase_if(budgets_, [](auto& entry) {
    if (entry.second.use_count() != 1 || !entry.second->window_passed()) return false;
    entry.second->flush();
    return true;
  });
  auto budget = std::make_shared<LogBudget>(source.substr(0, source.find('@')), clock_);
  budgets_.emplace(source, budget);
  return budget;
}

}  // namespace vesk::module_supervisor
