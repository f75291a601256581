#include "client-core/transport/request.h"

#include <algorithm>

#include "base/text/utf8.h"
#include "client-core/http/bearer.h"
#include "client-core/http/status.h"
#include "client-core/session/core_error.h"
#include "client-core/transport/connect.h"

namespace vesk::transport {
namespace {

namespace core_error = session::core_error;

// Every call below makes its awaitable first and then awaits it: GCC 12
// mishandles temporaries (argument copies included) inside a co_await
// expression.

// Kept beside a Network error's text: the client's error it came from.
struct ClientFailure {
  Error error;
};

// Kept beside an Unknown error's text: the status of the answer.
struct UnexpectedStatus {
  int status = 0;
};

bool listed(std::span<const int> statuses, int status) {
  return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

bool is_success(const CallRules& rules, int status) {
  return http::is_success(status) || listed(rules.also_success, status);
}

// `bytes` without a multi-byte character that its end cuts short, so a cut
// body never ends in a replacement character of the cut's making.
std::string_view without_cut_character(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return length > back ? bytes.substr(0, bytes.size() - back) : bytes;
  }
  return bytes;
}

// An answer past the call's bytes costs what one at its value bound would:
// refusing it cheaply must not let the peer send the next one at once.
void count_refused_past_bytes(const GatewayTransport& transport, http::AnswerBounds bounds) {
  count_answer_values(transport, bounds.values);
  count_unreadable_answer(transport);
}

// The transfer of `request` with a success body of at most `bounds`' bytes
// (no bound of its own: exchange and exchange_held judge it).
boost::asio::awaitable<Result<http::Response>> send_bounded(const GatewayTransport& transport, std::string route,
                                                            http::Request request, http::AnswerBounds bounds);

// Times an answer is asked for whose bytes were not free at its head: a
// peer whose every answer grows past what was waited for is refused then.
constexpr int kHeldAttempts = 3;

// A success body taken in the peer memory: the bytes its head announces (the
// bound when it announces none, or sends the body encoded) are taken before
// its first byte, and it is never read past them. Called on the HTTP
// client's thread while the transfer runs; the caller's once it is done.
class HeldBody final : public http::BodySink {
 public:
  HeldBody(runtime::PeerMemory& memory, runtime::PeerBytes held, std::uint64_t bound, std::uint64_t caller_holds)
      : memory_(memory), held_(std::move(held)), bound_(bound), caller_holds_(caller_holds) {}

  Result<void> begin(const http::ResponseHead& head) override {
    const std::optional<std::uint64_t> announced = head.content_length();
    needed_ = std::min(announced.value_or(bound_), bound_);
    if (needed_ <= caller_holds_) {
      held_.release();
      room_ = needed_;
    } else {
      if (held_.bytes() > needed_) held_.keep(needed_);
      if (!memory_.try_grow(held_, needed_)) {
        busy_ = true;
        return memory_.busy(needed_);
      }
      room_ = held_.bytes();
    }
    // The exact length, in one block: a body grown by doubling holds up to
    // twice itself, and its old block beside the new one while it moves.
    if (announced) body_.reserve(static_cast<std::size_t>(needed_));
    return ok();
  }
  Result<void> write(std::string_view chunk) override {
    if (chunk.size() > room_ - body_.size()) {
      return Error(http::HttpErrc::Body,
                   "the answer is longer than its announced " + std::to_string(room_) + " bytes");
    }
    body_.append(chunk);
    return ok();
  }

  bool busy() const { return busy_; }
  std::uint64_t needed() const { return needed_; }
  std::string take_body() { return std::move(body_); }
  // What the body holds, no more: an answer of no announced length was
  // taken at its bound.
  runtime::PeerBytes take_held() {
    if (held_.bytes() > 0) held_.keep(std::max<std::uint64_t>(body_.capacity(), body_.size()));
    return std::move(held_);
  }

 private:
  runtime::PeerMemory& memory_;
  runtime::PeerBytes held_;
  const std::uint64_t bound_;
  const std::uint64_t caller_holds_;
  std::uint64_t needed_ = 0;
  std::uint64_t room_ = 0;
  bool busy_ = false;
  std::string body_;
};

boost::asio::awaitable<Result<Answer>> send(const GatewayTransport& transport, http::Request request,
                                            CallRules rules) {
  const bool reads_success = rules.answer.bytes > 0;
  if (reads_success) request.max_body_bytes = rules.answer.bytes;
  // The URL holds the peer's ids (a command's, of the gateway's length).
  request.route = "gateway " + std::string(rules.name);
  request.max_error_body_bytes = rules.max_error_body_bytes;
  if (rules.timeout) request.timeout = rules.timeout;
  // A body is read only where it says something: a success the call wants,
  // one of the call's own statuses, or the text of an unexpected status; an
  // expired session says all there is to say.
  request.want_body = [rules, reads_success](const http::ResponseHead& head) {
    if (is_success(rules, head.status)) return reads_success;
    return listed(rules.own_statuses, head.status) || head.status != 401;
  };
  auto sent = co_await transport.client.send(std::move(request));
  if (!sent.ok()) {
    if (sent.error().is(http::HttpErrc::TooLarge)) count_refused_past_bytes(transport, rules.answer);
    co_return core_error::network(sent.error()).with_detail(ClientFailure{sent.error()});
  }
  http::Response& response = *sent;
  const int status = response.status;
  if (is_success(rules, status) || listed(rules.own_statuses, status)) {
    co_return Answer{status, std::move(response.headers), std::move(response.body), response.body_cut};
  }
  if (status == 401) co_return core_error::auth_expired();
  std::string text(rules.name);
  text += ' ';
  text += http::status_line(status);
  text += ": ";
  text += error_body_text(response.body, response.body_cut);
  co_return core_error::unknown(text).with_detail(UnexpectedStatus{status});
}

}  // namespace

const Error* client_error(const Error& error) {
  const auto* failure = error.detail<ClientFailure>();
  return failure != nullptr ? &failure->error : nullptr;
}

std::optional<int> answer_status(const Error& error) {
  if (!error.is(session::CoreErrc::Unknown)) return std::nullopt;
  const auto* unexpected = error.detail<UnexpectedStatus>();
  if (unexpected == nullptr) return std::nullopt;
  return unexpected->status;
}

void count_answer_values(const GatewayTransport& transport, std::size_t values) {
  if (transport.costs) transport.costs->values.fetch_add(values, std::memory_order_relaxed);
}

void count_unreadable_answer(const GatewayTransport& transport) {
  if (transport.costs) transport.costs->unreadable.fetch_add(1, std::memory_order_relaxed);
}

Result<json::Value> parse_answer_by_entries(const GatewayTransport& transport, std::string_view body,
                                            http::AnswerBounds bounds, json::ParseOptions options) {
  options.max_values = bounds.values;
  std::size_t values = 0;
  // Counted first, building nothing: an answer past its values is refused
  // before a single entry is kept, and what the entries keep at the bound
  // is all an answer can cost.
  json::ParseOptions counting;
  counting.shape = json::Shape::none();
  counting.max_values = bounds.values;
  Result<json::Value> counted = json::parse(body, counting, &values);
  if (!counted.ok()) {
    count_answer_values(transport, values);
    count_unreadable_answer(transport);
    return counted;
  }
  Result<json::Value> parsed = json::parse(body, options);
  count_answer_values(transport, values);
  if (!parsed.ok()) count_unreadable_answer(transport);
  return parsed;
}

boost::asio::awaitable<Result<http::Response>> exchange(const GatewayTransport& transport, std::string route,
                                                        http::BearerRequest spec) {
  const http::AnswerBounds bounds = spec.answer;
  auto sending = exchange(transport, std::move(route), http::bearer_request(std::move(spec)), bounds);
  co_return co_await std::move(sending);
}

boost::asio::awaitable<Result<http::Response>> exchange(const GatewayTransport& transport, std::string route,
                                                        http::Request request, http::AnswerBounds bounds) {
  if (bounds.bytes > kUnheldAnswerBytes && request.sink == nullptr) {
    co_return Error(http::HttpErrc::InvalidRequest, route + ": an answer of up to " + std::to_string(bounds.bytes) +
                                                        " bytes is read only in the peer memory");
  }
  auto sending = send_bounded(transport, std::move(route), std::move(request), bounds);
  co_return co_await std::move(sending);
}

boost::asio::awaitable<Result<HeldResponse>> exchange_held(const GatewayTransport& transport, std::string route,
                                                           http::Request request, http::AnswerBounds bounds,
                                                           WhenMemoryBusy when_busy, std::uint64_t caller_holds,
                                                           runtime::PeerMemory& memory) {
  runtime::PeerBytes held;
  for (int attempt = 1;; ++attempt) {
    HeldBody body(memory, std::move(held), bounds.bytes, caller_holds);
    // The request's body is sent as it is, not copied, when no later
    // attempt can follow.
    const bool last = when_busy == WhenMemoryBusy::Refuse || attempt >= kHeldAttempts;
    http::Request asked = last ? std::move(request) : request;
    asked.sink = &body;
    auto sending = send_bounded(transport, route, std::move(asked), bounds);
    Result<http::Response> sent = co_await std::move(sending);
    if (sent.ok()) {
      if (!http::is_success(sent->status)) co_return HeldResponse{std::move(*sent), {}};
      // Its bytes are measured on the body before it moves out.
      runtime::PeerBytes held_body = body.take_held();
      sent->body = body.take_body();
      co_return HeldResponse{std::move(*sent), std::move(held_body)};
    }
    if (!body.busy()) co_return std::move(sent).error();
    if (when_busy == WhenMemoryBusy::Refuse || attempt >= kHeldAttempts) co_return memory.busy(body.needed());
    // Waited for while nothing is held: the transfer ended at the head.
    const std::uint64_t needed = body.needed();
    body.take_held().release();
    auto reserving = memory.reserve(needed);
    Result<runtime::PeerBytes> got = co_await std::move(reserving);
    if (!got.ok()) co_return std::move(got).error().context(route);
    held = std::move(*got);
  }
}

namespace {

boost::asio::awaitable<Result<http::Response>> send_bounded(const GatewayTransport& transport, std::string route,
                                                            http::Request request, http::AnswerBounds bounds) {
  if (bounds.bytes > 0) request.max_body_bytes = bounds.bytes;
  request.route = std::move(route);
  auto sending = transport.client.send(std::move(request));
  Result<http::Response> sent = co_await std::move(sending);
  if (!sent.ok() && sent.error().is(http::HttpErrc::TooLarge)) count_refused_past_bytes(transport, bounds);
  co_return sent;
}

}  // namespace

Refusal refusal_of(const http::Response& response) {
  return Refusal{response.status, parse_retry_after(response.header("Retry-After")), error_body_text(response)};
}

std::string Answer::text() const { return error_body_text(body, body_cut); }

boost::asio::awaitable<Result<Answer>> get(const GatewayTransport& transport, std::string url,
                                           std::string_view bearer_token, CallRules rules) {
  auto request =
      http::bearer_request({.method = "GET", .url = std::move(url), .token = bearer_token, .answer = rules.answer});
  auto sending = send(transport, std::move(request), rules);
  co_return co_await std::move(sending);
}

boost::asio::awaitable<Result<Answer>> post_json(const GatewayTransport& transport, std::string url,
                                                 std::string_view bearer_token, std::string json_body,
                                                 CallRules rules) {
  auto request =
      http::bearer_request({.method = "POST",
                            .url = std::move(url),
                            .token = bearer_token,
                            .json_body = std::move(json_body),
                            .answer = rules.answer});
  auto sending = send(transport, std::move(request), rules);
  co_return co_await std::move(sending);
}

std::string body_text(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  while (!body.empty()) {
    const std::size_t n = text::utf8_sequence_length(body);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no character
      body.remove_prefix(1);
    } else {
      out.append(body.substr(0, n));
      body.remove_prefix(n);
    }
  }
  return out;
}

std::string error_body_text(std::string_view body, bool body_cut) {
  if (!body_cut) return body_text(body);
  std::string text = body_text(without_cut_character(body));
  text += " \u2026[body cut after " + std::to_string(body.size()) + " bytes]";
  return text;
}

std::string error_body_text(const http::Response& response) {
  return error_body_text(response.body, response.body_cut);
}

}  // namespace vesk::transport
