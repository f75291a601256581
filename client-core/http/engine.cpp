#include "client-core/http/engine.h"

#include <boost/asio/post.hpp>
#include <algorithm>
#include <optional>
#include <system_error>

namespace vesk::http::detail {

Result<std::shared_ptr<Engine>> Engine::shared() {
  static std::mutex mu;
  static std::weak_ptr<Engine> current;
  std::lock_guard lock(mu);
  if (auto engine = current.lock()) return engine;
  auto engine = std::make_shared<Engine>();
  VESK_TRY(engine->start_thread());
  current = engine;
  return engine;
}

Result<void> Engine::start_thread() {
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return Error(HttpErrc::Setup, "cannot create the HTTP transfer engine");
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return Error(HttpErrc::Setup, std::string("cannot start the HTTP transfer thread: ") + e.what());
  }
  return ok();
}

Engine::~Engine() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // cannot happen by design; never deadlock on ourselves
      return;
    }
    thread_.join();
  }
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void Engine::start(std::shared_ptr<Transfer> transfer) {
  {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(transfer));
  }
  curl_multi_wakeup(multi_);
}

void Engine::cancel(std::shared_ptr<Transfer> transfer) {
  transfer->cancel_requested = true;
  {
    std::lock_guard lock(mu_);
    cancels_.push_back(std::move(transfer));
  }
  curl_multi_wakeup(multi_);
}

void Engine::resume(std::shared_ptr<Transfer> transfer) {
  {
    std::lock_guard lock(mu_);
    resumes_.push_back(std::move(transfer));
  }
  curl_multi_wakeup(multi_);
}

namespace {

// A finished transfer's handler on its way to the caller's executor. The
// handler stays inside the transfer until it runs: a type-erased handler
// must not be captured in a lambda the executor may copy. When the
// executor's context goes before running it, the handler goes with the
// posted work: left in the transfer, it would hold the caller's frame, and
// that frame the transfer, for the rest of the process.
struct PostedCompletion {
  std::shared_ptr<Transfer> t;
  explicit PostedCompletion(std::shared_ptr<Transfer> transfer) : t(std::move(transfer)) {}
  PostedCompletion(const PostedCompletion&) = delete;
  PostedCompletion& operator=(const PostedCompletion&) = delete;
  ~PostedCompletion() {
    // Destroyed here, outside the lock: nothing when the handler ran.
    std::optional<boost::asio::any_completion_handler<void()>> unrun = take();
  }
  // The handler, moved out of the transfer (constructed in place: see
  // Transfer::handler).
  std::optional<boost::asio::any_completion_handler<void()>> take() const {
    std::optional<boost::asio::any_completion_handler<void()>> out;
    std::lock_guard lock(t->completion_mu);
    if (t->handler) {
      out.emplace(std::move(*t->handler));
      t->handler.reset();
    }
    return out;
  }
};

}  // namespace

void Engine::post_completion(const std::shared_ptr<Transfer>& t) {
  auto work = std::move(t->work);
  boost::asio::post(work, [posted = std::make_shared<PostedCompletion>(t)] {
    std::optional<boost::asio::any_completion_handler<void()>> handler = posted->take();
    if (handler) std::move(*handler)();
  });
}

void Engine::run() {
  std::vector<std::shared_ptr<Transfer>> adds;
  std::vector<std::shared_ptr<Transfer>> cancels;
  std::vector<std::shared_ptr<Transfer>> resumes;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        adds.swap(incoming_);
        break;
      }
      adds.swap(incoming_);
      cancels.swap(cancels_);
      resumes.swap(resumes_);
    }
    for (auto& t : adds) {
      if (t->cancel_requested) {
        finish(t, t->error(HttpErrc::Cancelled, "request cancelled"));
        continue;
      }
      if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
        finish(t, t->error(HttpErrc::Setup, "cannot start the transfer"));
        continue;
      }
      active_.emplace(t->easy, std::move(t));
    }
    adds.clear();
    for (auto& t : cancels) {
      const auto it = t->easy != nullptr ? active_.find(t->easy) : active_.end();
      if (it == active_.end() || it->second != t) continue;  // already finished
      active_.erase(it);
      curl_multi_remove_handle(multi_, t->easy);
      finish(t, t->error(HttpErrc::Cancelled, "request cancelled"));
    }
    cancels.clear();
    for (auto& t : resumes) {
      const auto it = t->easy != nullptr ? active_.find(t->easy) : active_.end();
      if (it == active_.end() || it->second != t) continue;  // already finished
      {
        std::lock_guard lock(t->completion_mu);
        t->paused = false;
        t->resume_requested = false;
      }
      // May hand curl's held-back bytes to the write callback at once,
      // which may pause the transfer again.
      apply_pause(*t);
    }
    resumes.clear();

    int running = 0;
    curl_multi_perform(multi_, &running);
    collect_done();
    wake_streams();
    const int wait_ms = pace_answers();
    // Curl shortens the wait to its own next timer (a transfer's time-out,
    // a retry), and a new request or a cancel wakes it; beyond those there
    // is nothing to do but the paced answers' next turn, so an idle engine
    // sleeps until woken rather than waking on a short cycle of its own.
    curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
  }
  for (auto& t : adds) finish(t, t->error(HttpErrc::Closed, "HTTP client closed"));
  for (auto& [easy, t] : active_) {
    curl_multi_remove_handle(multi_, easy);
    finish(t, t->error(HttpErrc::Closed, "HTTP client closed"));
  }
  active_.clear();
}

void Engine::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    const auto it = active_.find(easy);
    if (it == active_.end()) continue;
    auto t = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    finish(t, outcome(*t, code));
  }
}

Result<Response> Engine::outcome(Transfer& t, CURLcode code) {
  if (t.body_error) {
    return t.error(t.body_error->is(HttpErrc::TooLarge) ? HttpErrc::TooLarge : HttpErrc::Body,
                   t.body_error->message());
  }
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.stopped_reading)) {
    const std::string detail = t.errbuf[0] != '\0' ? std::string(t.errbuf) : curl_easy_strerror(code);
    return t.error(classify(code), detail);
  }
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  Response response;
  static_cast<ResponseHead&>(response) = std::move(t.head);
  response.status = static_cast<int>(status);
  response.body = std::move(t.body);
  response.body_cut = t.body_cut;
  return response;
}

void complete_waiter(std::shared_ptr<StreamWaiter> w, boost::system::error_code ec) {
  auto work = std::move(w->work);
  boost::asio::post(work, [w, ec] {
    boost::asio::any_completion_handler<void(boost::system::error_code)> handler(std::move(w->handler));
    std::move(handler)(ec);
  });
}

namespace {

void append_chunk(Transfer& t, const char* data, std::size_t n) {
  if (!t.chunks.empty() && t.chunks.back().size() + n <= kStreamChunkBytes) {
    t.chunks.back().append(data, n);
  } else {
    std::string chunk;
    if (!t.spare_chunks.empty()) {
      chunk = std::move(t.spare_chunks.back());
      t.spare_chunks.pop_back();
    }
    chunk.reserve(std::max(n, kStreamChunkBytes));
    chunk.append(data, n);
    t.chunks.push_back(std::move(chunk));
  }
  t.queued += n;
}

}  // namespace

void deliver_head(Transfer& t) {
  std::lock_guard lock(t.completion_mu);
  if (t.completed || t.abandoned) return;
  t.completed = true;
  Response head;
  static_cast<ResponseHead&>(head) = t.head;
  t.result.emplace(std::move(head));
  // The transfer goes on, so it stays known to the context's service.
  Engine::post_completion(t.shared_from_this());
}

std::size_t stream_body(Transfer& t, const char* data, std::size_t total) {
  // A 2xx body takes all it may (past its limit the transfer fails); another
  // status keeps the first bytes for error texts and stops there.
  const bool whole = t.body_use == Transfer::BodyUse::Whole;
  const std::uint64_t limit = whole ? t.max_body_bytes : t.max_error_body_bytes;
  std::lock_guard lock(t.completion_mu);
  if (t.queued >= kStreamBufferBytes) {
    // curl keeps these bytes and hands them over again once resumed.
    t.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  std::size_t take = total;
  std::size_t accepted = total;
  const std::uint64_t room = limit - std::min(t.body_bytes, limit);
  if (total > room) {
    // The bytes up to the limit still reach the caller, so what it counts
    // shows where the body overran.
    take = static_cast<std::size_t>(room);
    accepted = 0;
    if (whole) {
      t.body_error = too_large(t);
    } else {
      t.body_cut = true;
      t.stopped_reading = true;
    }
  }
  t.body_bytes += take;
  if (take > 0) {
    append_chunk(t, data, take);
    t.has_news = true;
  }
  return accepted;
}

void Engine::apply_pause(Transfer& t) {
  bool queue_full = false;
  {
    std::lock_guard lock(t.completion_mu);
    queue_full = t.paused;
  }
  curl_easy_pause(t.easy, queue_full || t.pace_paused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
}

int Engine::pace_answers() {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  auto next = steady_clock::time_point::max();
  for (auto& [easy, t] : active_) {
    if (!t->pace_paused) look_at_answer(*t);
    if (t->pace_paused) {
      if (t->pace_resume > now) {
        next = std::min(next, t->pace_resume);
        continue;
      }
      // Its turn: curl reads what waited, which may spend the pace again.
      t->pace_paused = false;
      apply_pause(*t);
      continue;
    }
    t->read_pace.refill(now);
    if (t->read_pace.level() >= 0) continue;
    t->pace_paused = true;
    t->pace_resume = now + t->read_pace.until(kAnswerReadFloorBytes, now);
    next = std::min(next, t->pace_resume);
    apply_pause(*t);
  }
  if (next == steady_clock::time_point::max()) return kIdleWaitMs;
  const auto wait = duration_cast<milliseconds>(next - now).count() + 1;
  return static_cast<int>(std::clamp<std::int64_t>(wait, 0, kIdleWaitMs));
}

void Engine::wake_streams() {
  for (auto& [easy, t] : active_) {
    if (!t->has_news) continue;
    t->has_news = false;
    std::shared_ptr<StreamWaiter> woken;
    {
      std::lock_guard lock(t->completion_mu);
      woken = std::move(t->waiter);
    }
    if (woken) complete_waiter(std::move(woken), {});
  }
}

void Engine::finish(const std::shared_ptr<Transfer>& t, Result<Response> result) {
  t->release_curl();
  std::shared_ptr<StreamWaiter> woken;
  {
    std::lock_guard lock(t->completion_mu);
    // While the lock is held the context's shutdown cannot pass this
    // transfer, so the context and its service are still alive here.
    if (t->pending != nullptr) t->pending->remove(t.get());
    t->pending = nullptr;
    if (t->completed) {
      // A streamed body ended; its head went to the caller earlier.
      if (!result.ok()) t->stream_error.emplace(std::move(result).error());
      t->stream_ended = true;
      woken = std::move(t->waiter);
    } else {
      if (t->abandoned) return;  // its context is gone, and the handler with it
      t->completed = true;
      t->result.emplace(std::move(result));
      post_completion(t);
    }
  }
  if (woken) complete_waiter(std::move(woken), {});
}

// ---- the transfers of one execution context ----------------------------------

boost::asio::execution_context::id PendingTransfers::id;

void PendingTransfers::add(const std::shared_ptr<Transfer>& t) {
  std::lock_guard lock(mu_);
  live_.emplace(t.get(), t);
}

void PendingTransfers::remove(Transfer* t) {
  std::lock_guard lock(mu_);
  live_.erase(t);
}

void PendingTransfers::shutdown() {
  std::unordered_map<Transfer*, std::weak_ptr<Transfer>> live;
  {
    std::lock_guard lock(mu_);
    live.swap(live_);
  }
  for (auto& [raw, weak] : live) {
    auto t = weak.lock();
    if (!t) continue;
    std::optional<boost::asio::any_completion_handler<void()>> handler;
    std::shared_ptr<StreamWaiter> waiter;
    boost::asio::any_io_executor work;
    {
      std::lock_guard lock(t->completion_mu);
      t->pending = nullptr;  // this service goes with its context
      // A streamed response whose head went out and whose caller is not
      // waiting holds nothing of this context.
      if (t->completed && !t->waiter) continue;
      t->abandoned = true;
      if (!t->completed && t->handler) handler.emplace(std::move(*t->handler));
      t->handler.reset();
      waiter = std::move(t->waiter);
      work = std::move(t->work);
    }
    if (auto engine = t->engine.lock()) engine->cancel(t);
    // `handler`, `waiter` and `work` are destroyed here, outside the lock.
  }
}

}  // namespace vesk::http::detail
