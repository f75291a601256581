#pragma once
// Inside the HTTP client: the thread that drives curl's transfers, and the
// per-context record of the transfers whose callers wait on it.

#include <boost/asio/execution_context.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client-core/http/transfer.h"

namespace vesk::http::detail {

// Owns the multi handle and the thread that drives it. curl_multi_poll waits
// in the kernel for socket readiness or a wake-up, so an idle client uses no
// CPU; every other call on the multi handle happens on this thread only.
//
// One engine serves every client of the process: each further thread would
// only add its own wake-ups and its own connection pool, while transfers
// carry all that differs between clients.
class Engine {
 public:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // The process's engine, started on first use; it lives while a client, a
  // request or a streamed response holds it, and a later call starts a new
  // one when it is gone.
  static Result<std::shared_ptr<Engine>> shared();

  void start(std::shared_ptr<Transfer> transfer);
  void cancel(std::shared_ptr<Transfer> transfer);
  // A streamed body's caller made room in its queue: curl may read again.
  void resume(std::shared_ptr<Transfer> transfer);

  // Hands the caller of a finished request (or of a streamed response's
  // head) its result; the caller's executor runs the handler. Call with the
  // transfer's completion_mu held.
  static void post_completion(const std::shared_ptr<Transfer>& t);

 private:
  static constexpr int kIdleWaitMs = 24 * 60 * 60 * 1000;

  void run();
  void collect_done();
  static Result<Response> outcome(Transfer& t, CURLcode code);

  // Wakes the callers of streamed bodies that got bytes in this round: once
  // per round, not once per piece curl hands over.
  void wake_streams();
  // After each round of curl's work: charges each answer curl may have read
  // what its connection received (look_at_answer), pauses the transfers
  // whose answers spent their read pace and resumes those that have earned
  // it back; how long the engine may sleep before the next is due
  // (kIdleWaitMs when none is paced).
  int pace_answers();
  // Applies what `t`'s two reasons to pause (its stream's full queue, its
  // read pace) say to curl.
  static void apply_pause(Transfer& t);

  // Hands the result to the caller's executor, or for a streamed response
  // whose head went out earlier, ends its body. Curl's resources go first,
  // on this thread, since the caller may drop the transfer at any time.
  static void finish(const std::shared_ptr<Transfer>& t, Result<Response> result);

  Result<void> start_thread();

  CURLM* multi_ = nullptr;
  std::thread thread_;

  std::mutex mu_;
  std::vector<std::shared_ptr<Transfer>> incoming_;
  std::vector<std::shared_ptr<Transfer>> cancels_;
  std::vector<std::shared_ptr<Transfer>> resumes_;
  bool stopping_ = false;

  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // engine thread only
};

// The transfers started from one execution context (normally the runtime's
// io_context). When that context is destroyed while transfers still run,
// their handlers must go with it, as those of any asynchronous operation do:
// completing them later would touch a destroyed context.
class PendingTransfers final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit PendingTransfers(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  void add(const std::shared_ptr<Transfer>& t);
  void remove(Transfer* t);

 private:
  void shutdown() override;

  std::mutex mu_;
  std::unordered_map<Transfer*, std::weak_ptr<Transfer>> live_;
};

// Resumes the waiting caller of a streamed body on its own executor.
void complete_waiter(std::shared_ptr<StreamWaiter> w, boost::system::error_code ec);

}  // namespace vesk::http::detail
