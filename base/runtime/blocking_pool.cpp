#include "base/runtime/blocking_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/runtime/blocking_jobs.h"

namespace vesk::runtime {
namespace {

std::atomic<std::uint64_t> jobs_handed_to_pools{0};

}  // namespace

std::uint64_t blocking_jobs_submitted() { return jobs_handed_to_pools.load(std::memory_order_relaxed); }

struct BlockingPool::State {
  State(std::size_t max, std::chrono::milliseconds spell) : max_threads(max), idle_spell(spell) {}

  void push(Job* job) {
    (tail ? tail->next_ : head) = job;
    tail = job;
    ++queued;
  }
  Job* pop() {
    Job* job = head;
    head = job->next_;
    if (!head) tail = nullptr;
    job->next_ = nullptr;
    --queued;
    return job;
  }
  // Unlinks every queued job; the caller destroys them once the lock is
  // released, since a job's destructor may submit to this pool.
  Job* take_all() {
    Job* all = head;
    head = tail = nullptr;
    queued = 0;
    return all;
  }
  static void destroy(Job* chain) {
    while (chain) {
      Job* next = chain->next_;
      delete chain;
      chain = next;
    }
  }

  const std::size_t max_threads;
  const std::chrono::milliseconds idle_spell;

  std::mutex mutex;
  std::condition_variable work_ready;  // idle threads wait here for a job
  std::condition_variable left;        // a thread ended; join() waits here
  Job* head = nullptr;                 // jobs waiting for a thread, oldest first
  Job* tail = nullptr;
  std::size_t queued = 0;
  std::size_t alive = 0;    // threads inside work()
  std::size_t idle = 0;     // of those, the ones waiting on work_ready
  std::size_t joining = 0;  // join() calls in progress: idle threads end at once
  bool stopped = false;
  // leave_running() detached the threads: none is in `live` or `ended`.
  bool left_running = false;
  std::list<std::thread> live;
  // Threads that left work() and are not joined yet. Each thread that ends
  // joins the ones before it, so at most one is left here between jobs; it
  // has returned already and holds no system thread, only its handle.
  std::vector<std::thread> ended;
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_spell)
    : state_(std::make_unique<State>(std::max<std::size_t>(max_threads, 1), idle_spell)) {}

BlockingPool::~BlockingPool() {
  stop();
  join();
  // Services (strands) drop their handlers while the pool can still take
  // what their destructors submit.
  shutdown();
}

void BlockingPool::submit(std::unique_ptr<Job> job) {
  State& s = *state_;
  Job* refused = nullptr;
  std::exception_ptr failure;
  std::vector<std::thread> ended;
  bool wake_idle = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped) return;  // `job` is destroyed once the lock is released
    s.push(job.release());
    jobs_handed_to_pools.fetch_add(1, std::memory_order_relaxed);
    if (s.queued <= s.idle) {
      wake_idle = true;
    } else if (s.alive < s.max_threads) {  // else it waits for the first thread to finish its job
      try {
        s.live.emplace_back([this] { work(); });
        ++s.alive;
        ended.swap(s.ended);
      } catch (...) {
        // With a thread alive the job still runs once one is free.
        if (s.alive == 0) {
          failure = std::current_exception();
          refused = s.take_all();  // no thread, hence nothing queued before this job
        }
      }
    }
  }
  // The idle thread is woken once the lock is free: woken under it, it would
  // run only to wait for the lock, and be woken a second time (a wake-up of
  // every job's thread, and of the caller it took the processor from).
  if (wake_idle) s.work_ready.notify_one();
  if (refused) {
    State::destroy(refused);
    std::rethrow_exception(failure);
  }
  for (auto& t : ended) t.join();
}

void BlockingPool::work() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (!s.stopped && !s.head && s.joining == 0) {
      const auto until = std::chrono::steady_clock::now() + s.idle_spell;
      ++s.idle;
      while (!s.stopped && !s.head && s.joining == 0) {
        if (s.work_ready.wait_until(lock, until) == std::cv_status::timeout) break;
      }
      --s.idle;
    }
    // A job that arrived as the spell ran out is still taken.
    if (s.stopped || !s.head) break;
    std::unique_ptr<Job> job(s.pop());
    lock.unlock();
    job->run();  // an exception escaping a job ends the process, as with Asio's own pool
    job.reset();
    lock.lock();
  }

  --s.alive;
  if (s.left_running) {
    // Detached: no handle of this thread is kept anywhere.
    s.left.notify_all();
    return;
  }
  std::vector<std::thread> earlier;
  earlier.swap(s.ended);
  const auto self = std::find_if(s.live.begin(), s.live.end(),
                                 [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
  s.ended.push_back(std::move(*self));
  s.live.erase(self);
  s.left.notify_all();
  lock.unlock();
  // Nothing of the pool is touched from here on: join() may return and the
  // pool go as soon as this thread ends.
  for (auto& t : earlier) t.join();
}

void BlockingPool::join() { join_within(std::nullopt); }

bool BlockingPool::join_until(std::chrono::steady_clock::time_point deadline) { return join_within(deadline); }

bool BlockingPool::join_within(std::optional<std::chrono::steady_clock::time_point> deadline) {
  State& s = *state_;
  std::vector<std::thread> ended;
  bool all_ended = true;
  {
    std::unique_lock lock(s.mutex);
    ++s.joining;
    s.work_ready.notify_all();
    // Threads end only with nothing queued, so none alive means all done.
    const auto none_alive = [&] { return s.alive == 0; };
    if (deadline) {
      all_ended = s.left.wait_until(lock, *deadline, none_alive);
    } else {
      s.left.wait(lock, none_alive);
    }
    --s.joining;
    ended.swap(s.ended);
  }
  for (auto& t : ended) t.join();
  return all_ended;
}

void BlockingPool::leave_running() {
  State& s = *state_;
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(s.mutex);
    s.left_running = true;
    for (auto& t : s.live) t.detach();
    s.live.clear();
    ended.swap(s.ended);
  }
  for (auto& t : ended) t.join();
}

void BlockingPool::stop() {
  State& s = *state_;
  Job* dropped = nullptr;
  {
    std::lock_guard lock(s.mutex);
    s.stopped = true;
    dropped = s.take_all();
    s.work_ready.notify_all();
  }
  State::destroy(dropped);
}

std::size_t BlockingPool::threads() const {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  return s.alive;
}

}  // namespace vesk::runtime
