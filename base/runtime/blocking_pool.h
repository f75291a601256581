#pragma once
// The pool that runs the agent's blocking work (disk walks, device writes,
// password hashing) away from the io_context threads. Threads start only when
// a job finds none idle, up to a maximum, and end after an idle spell, so an
// idle agent holds no blocking threads. Jobs wait in arrival order for a
// thread once the maximum is reached.
//
// An Asio execution context whose executor never runs a job inside the call
// that submits it: boost::asio::post(pool, f) and boost::asio::make_strand(pool)
// work as with boost::asio::thread_pool. Kept light: the threads and locks
// live in blocking_pool.cpp.

#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vesk::runtime {

class BlockingPool : public boost::asio::execution_context {
  // A job as the pool keeps it while it waits for a thread.
  class Job {
   public:
    virtual ~Job() = default;
    virtual void run() = 0;

   private:
    friend class BlockingPool;
    Job* next_ = nullptr;
  };

 public:
  class executor_type {
   public:
    // Runs `f` on one of the pool's threads, never inside this call; a
    // stopped pool destroys it unrun. Throws std::system_error when no thread
    // is alive and the system refuses a new one.
    template <typename F>
    void execute(F&& f) const {
      pool_->submit(std::unique_ptr<Job>(new Bound<std::decay_t<F>>(std::forward<F>(f))));
    }

    BlockingPool& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
      return boost::asio::execution::blocking.never;
    }
    executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }
    // Work is not counted: join() waits for every queued and running job,
    // which is all the counting would be for.
    static constexpr boost::asio::execution::outstanding_work_t query(
        boost::asio::execution::outstanding_work_t) noexcept {
      return boost::asio::execution::outstanding_work.untracked;
    }
    executor_type require(boost::asio::execution::outstanding_work_t::tracked_t) const noexcept { return *this; }
    executor_type require(boost::asio::execution::outstanding_work_t::untracked_t) const noexcept { return *this; }

    friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.pool_ == b.pool_; }

   private:
    friend class BlockingPool;
    explicit executor_type(BlockingPool& pool) noexcept : pool_(&pool) {}

    template <typename F>
    class Bound final : public Job {
     public:
      template <typename G>
      explicit Bound(G&& g) : f_(std::forward<G>(g)) {}
      void run() override { f_(); }

     private:
      F f_;
    };

    BlockingPool* pool_;
  };

  // `max_threads` of 0 counts as 1.
  explicit BlockingPool(std::size_t max_threads,
                        std::chrono::milliseconds idle_spell = std::chrono::seconds(10));
  // stop() then join().
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  executor_type get_executor() noexcept { return executor_type(*this); }

  // Waits until no job is queued or running, then ends every thread. Jobs
  // submitted afterwards start threads again.
  void join();
  // join(), waiting no later than `deadline`: true when every job ended,
  // false when some were still running then (they run on).
  bool join_until(std::chrono::steady_clock::time_point deadline);
  // Destroys the jobs not started and every job submitted from now on;
  // running jobs finish. Threads end once their job is done.
  void stop();
  // After stop(): the jobs still running are left to their threads, which
  // are detached and end once their job returns. The pool, and whatever
  // those jobs use, must then never be destroyed: it is for a process about
  // to end, which leaves a job that ignores its stop rather than wait on it.
  void leave_running();
  // Threads alive now.
  std::size_t threads() const;

 private:
  struct State;

  void submit(std::unique_ptr<Job> job);
  void work();
  // join() with no deadline when `deadline` is empty.
  bool join_within(std::optional<std::chrono::steady_clock::time_point> deadline);

  std::unique_ptr<State> state_;
};

}  // namespace vesk::runtime
