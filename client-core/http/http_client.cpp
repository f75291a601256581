/*
 * Carries a request from the caller's coroutine to the engine's thread and brings the result back.
 * Both send and open create a Transfer, let detail::prepare fill it, and suspend in
 * async_run_transfer until its handler is run; the outcome then waits in transfer->result. While
 * send returns the whole answer, open moves out the head and leaves the transfer with the
 * ResponseStream for pulling the body. Copies of a Client share one engine and one constant set of
 * options.
 */
#include "client-core/http/http_client.h"

#include <curl/curl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "base/text/ascii.h"
#include "base/text/decimal.h"
#include "client-core/http/engine.h"

namespace vesk::http {

namespace {

using text::ascii_iequals;
using detail::trim_ows;

void global_init_once() {
  static std::once_flag once;
  // Clients may be created on several threads at once; call_once makes the later ones wait until
  // the first has finished the set-up.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
  if (const auto* enc = header("Content-Encoding"); enc != nullptr && !ascii_iequals(trim_ows(*enc), "identity")) {
    return std::nullopt;
  }
  const auto* value = header("Content-Length");
  if (value == nullptr) return std::nullopt;
  const auto text = trim_ows(*value);
  // Any 19 digits fit in 64 bits (9999999999999999999 is below 18446744073709551615), while 20
  // might not, so longer text counts as no length.
  if (text.size() > 19) return std::nullopt;
  return vesk::text::whole_decimal(text);
}

namespace detail {
namespace {

// Installed in the caller's cancellation slot; holds no strong reference, so
// a late signal after the transfer finished does nothing.
struct CancelOnSignal {
  std::weak_ptr<Engine> engine;
  std::weak_ptr<Transfer> transfer;
  void operator()(boost::asio::cancellation_type type) const {
    if (type == boost::asio::cancellation_type::none) return;
    auto e = engine.lock();
    auto t = transfer.lock();
    if (e && t) e->cancel(std::move(t));
  }
};

}  // namespace
}  // namespace detail

Result<Client> Client::create(ClientOptions options) {
  // Must come before the engine is fetched, since its thread uses curl.
  global_init_once();
  VESK_ASSIGN_OR_RETURN(auto engine, detail::Engine::shared());
  return Client(std::move(engine), std::make_shared<const ClientOptions>(std::move(options)));
}

const ClientOptions& Client::options() const { return *options_; }

namespace {

// Starts a prepared transfer and completes when the engine hands back its
// result (the whole answer, or a streamed response's head).
auto async_run_transfer(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer) {
  auto initiate = [engine = std::move(engine), transfer = std::move(transfer)](auto handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    auto& pending = boost::asio::use_service<detail::PendingTransfers>(
        boost::asio::query(executor, boost::asio::execution::context));
    // Tracked work keeps the context's run() from returning while the transfer is on the engine's
    // thread and nothing is queued here.
    transfer->work = boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
    transfer->handler.emplace(std::move(handler));
    transfer->engine = engine;
    transfer->pending = &pending;
    pending.add(transfer);
    // The type-erased handler puts its own cancellation state into the
    // caller's slot, so the cancel hook goes into the slot it exposes.
    auto slot = boost::asio::get_associated_cancellation_slot(*transfer->handler);
    if (slot.is_connected()) {
      slot.template emplace<detail::CancelOnSignal>(detail::CancelOnSignal{engine, transfer});
    }
    // Comes last: from here on the engine's thread may complete the transfer, so the handler, work
    // guard and registration must already be in place.
    engine->start(transfer);
  };
  // The completion signature is void(), so the awaiting coroutine gets no value and reads
  // transfer->result itself.
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(std::move(initiate),
                                                                                    boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<Result<Response>> Client::send(Request request) const {
  // Held in the coroutine's frame, so the engine outlives the wait; nothing after the suspension
  // reads this Client.
  std::shared_ptr<detail::Engine> engine = engine_;
  auto transfer = std::make_shared<detail::Transfer>();
  if (auto prepared = detail::prepare(*transfer, *options_, std::move(request)); !prepared) {
    co_return std::move(prepared).error();
  }
  co_await async_run_transfer(engine, transfer);
  co_return std::move(*transfer->result);
}

boost::asio::awaitable<Result<ResponseStream>> Client::open(Request request) const {
  std::shared_ptr<detail::Engine> engine = engine_;
  auto transfer = std::make_shared<detail::Transfer>();
  // Set before prepare, so that it already sees a streamed request.
  transfer->streaming = true;
  if (auto prepared = detail::prepare(*transfer, *options_, std::move(request)); !prepared) {
    co_return std::move(prepared).error();
  }
  co_await async_run_transfer(engine, transfer);
  Result<Response> head = std::move(*transfer->result);
  if (!head.ok()) co_return std::move(head).error();
  ResponseStream stream;
  // Takes just the ResponseHead part of the Response; the body comes through the transfer.
  stream.head_ = std::move(static_cast<ResponseHead&>(*head));
  stream.engine_ = std::move(engine);
  // The stream needs both pointers: its destructor asks the engine to cancel a transfer that
  // hasn't ended.
  stream.transfer_ = std::move(transfer);
  co_return stream;
}

}  // namespace vesk::http
