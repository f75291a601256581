#pragma once
// The one road of every gateway call: get and post_json set the bearer
// token, send through the transport's client, map the status the same way
// for every call and clean the answer's text for error messages. Each call
// family (command outcomes, attestation, ...) has its own file built on
// these two.
//
// Common mapping of an answer:
//   - the request fails in transport (connect, time-out, I/O): CoreErrc::Network
//     with the client's text;
//   - 200-299, or a status the call lists in also_success: success;
//   - a status the call lists in own_statuses: handed back to the call as
//     an answer (its body read up to the error-body limit) for the call to
//     map itself;
//   - 401: CoreErrc::AuthExpired, "gateway auth expired (401)"; the body is
//     not read;
//   - anything else: CoreErrc::Unknown, "<call> <status line>: <body text>",
//     carrying the status (answer_status).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error/result.h"
#include "base/runtime/peer_memory.h"
#include "client-core/http/answer_bounds.h"
#include "client-core/http/bearer.h"
#include "client-core/http/http_client.h"
#include "client-core/transport/transport.h"
#include "json/core/bounded.h"
#include "json/core/reader.h"
#include "json/core/record.h"
#include "json/core/value.h"

namespace vesk::transport {

// How one call reads the answers of the gateway. The status lists are the
// call's constants: they must outlive the call. Build one with designated
// members: `answer` has no default.
struct CallRules {
  // Names the call in the text of an unexpected status: "ack", "fail",
  // "grid-attestation", ...
  std::string_view name;
  // Statuses outside 200-299 that also mean success (fail's 409: the gateway
  // already holds an outcome).
  std::span<const int> also_success{};
  // Statuses the call maps itself (connect's 401, 403, 409, 422, 429).
  std::span<const int> own_statuses{};
  // What a success body may hold (its bytes bound the transfer, its values
  // read_answer); http::kBodyUnread for a call that drops its success body unread.
  http::AnswerBounds answer;
  // Bytes read of the body of an unexpected status, the rest dropped
  // unread: a call whose failures are only logged and counted reads what
  // is shown of them (kShownErrorBodyBytes).
  std::uint64_t max_error_body_bytes = http::kMaxErrorBodyBytes;
  // Overall time-out of the request, for calls that may take longer than
  // the transport's default (artifact downloads); unset: the transport's.
  std::optional<std::chrono::milliseconds> timeout{};
};

// The bytes of a failure's body that its text shows: a log field holds no
// more (log::kFieldCapBytes), so a route that reports outcomes, state or
// events reads no more of a failure page than this, however long the page.
inline constexpr std::uint64_t kShownErrorBodyBytes = 1024;

// An answer the call goes on with: a success, or one of its own statuses.
struct Answer {
  int status = 0;
  http::Headers headers;
  // A success body when the call reads it; the (possibly cut) body of one of
  // the call's own statuses; otherwise empty.
  std::string body;
  bool body_cut = false;

  const std::string* header(std::string_view name) const { return http::find_header(headers, name); }
  // The body as text for an error message (see error_body_text).
  std::string text() const;
};

// GET url with "Authorization: Bearer <bearer_token>".
boost::asio::awaitable<Result<Answer>> get(const GatewayTransport& transport, std::string url,
                                           std::string_view bearer_token, CallRules rules);

// POST url with the bearer token and `json_body` as application/json.
boost::asio::awaitable<Result<Answer>> post_json(const GatewayTransport& transport, std::string url,
                                                 std::string_view bearer_token, std::string json_body,
                                                 CallRules rules);

// A call of a route whose every answer the caller judges itself (the
// kernel's drive and delivery calls, the dev-light services, the alignment's
// mint and manifests): the request `spec` describes, sent through the
// road's client. Its error texts name it by `route` ("kernel delivery
// redeem"), a fixed text of the caller's: the URL holds a peer's ids, of
// the peer's length. A bound past kUnheldAnswerBytes for a body kept in
// memory (no sink of the caller's) is refused before anything is sent:
// exchange_held takes those. An answer past `spec.answer`'s bytes is counted as one
// at its whole value bound and unreadable, as get and post_json count
// theirs; the answer, whatever its status, is the caller's, its success body
// read with read_answer. The client's own error otherwise.
boost::asio::awaitable<Result<http::Response>> exchange(const GatewayTransport& transport, std::string route,
                                                        http::BearerRequest spec);
// The same for a request built already (with http::bearer_request from
// `bounds`, and a body choice of its own).
boost::asio::awaitable<Result<http::Response>> exchange(const GatewayTransport& transport, std::string route,
                                                        http::Request request, http::AnswerBounds bounds);

// The largest success body an exchange takes outside the process's peer
// memory: the gateway's own body bound. A route whose answers may be larger
// takes them through exchange_held; exchange refuses its bounds.
inline constexpr std::uint64_t kUnheldAnswerBytes = kGatewayMaxBodyBytes;

// What a reader whose answer's bytes are not free does.
enum class WhenMemoryBusy {
  // Drops the transfer at the answer's head, waits for its bytes, and asks
  // again (a request that may be sent twice: a read). Only for a caller
  // that holds no bytes of the same budget meanwhile.
  WaitAndAskAgain,
  // Fails with runtime::PeerMemoryErrc::Busy's text, for the caller to try
  // again later (a request that changes something at the peer, or a read
  // beside bytes the caller holds). The error carries the bytes the answer
  // needed (runtime::busy_need).
  Refuse,
};

// An answer whose success body is held in the process's peer memory: its
// bytes stay taken until `held` is dropped, which the reader does once the
// body is read and dropped too.
struct HeldResponse {
  http::Response response;
  runtime::PeerBytes held;
};

// exchange for a route whose answers may be peer-sized: a success body's
// bytes (its announced length; the bound when it announces none) are taken
// from `memory` at the answer's head, before the body is read, and the body
// is never read past them. Bytes not free are waited for or refused as
// `when_busy` says; an answer past the whole budget is refused
// (runtime::PeerMemoryErrc::PastBudget's text). Any other answer (a refusal)
// is read as exchange reads it, its error body holding no peer memory.
// `caller_holds`: bytes the caller has taken already for its answers (a
// push's own): an answer within them takes nothing more, and `held` is then
// empty.
boost::asio::awaitable<Result<HeldResponse>> exchange_held(
    const GatewayTransport& transport, std::string route, http::Request request, http::AnswerBounds bounds,
    WhenMemoryBusy when_busy, std::uint64_t caller_holds = 0,
    runtime::PeerMemory& memory = runtime::PeerMemory::process());

// Adds `values` to what the transport's answers cost (nothing when it does
// not count).
void count_answer_values(const GatewayTransport& transport, std::size_t values);
// Counts one success answer that could not be read (answers_unreadable).
void count_unreadable_answer(const GatewayTransport& transport);

// The one reader of a success body as a T: within the call's bytes (already
// held by the transfer) and values, the members T does not name checked and
// counted but never built. Past the value bound the answer is unreadable
// like one that is not JSON; either way the error is the reader's, for the
// call to put into its CoreErrc::Network text. The values the reader went
// through are counted on the transport (costs), so the session loop
// paces what the gateway's answers cost, and an unreadable one is counted,
// so the loop backs off after it.
template <typename T>
Result<T> read_answer(const GatewayTransport& transport, std::string_view body, http::AnswerBounds bounds) {
  std::size_t values = 0;
  Result<T> read = json::read_bounded<T>(body, bounds.values, &values);
  count_answer_values(transport, values);
  if (!read.ok()) count_unreadable_answer(transport);
  return read;
}
template <typename T>
Result<T> read_answer(const GatewayTransport& transport, const Answer& answer, const CallRules& rules) {
  return read_answer<T>(transport, answer.body, rules.answer);
}

// For an answer whose one long list (the container `options`'s
// entries_at reaches) is handed entry by entry to `options.each` and never
// held as a tree: its values are bound by `bounds` (options.max_values is
// set from it) and counted, an unreadable answer counted.
Result<json::Value> parse_answer_by_entries(const GatewayTransport& transport, std::string_view body,
                                            http::AnswerBounds bounds, json::ParseOptions options);

// The one reader of a list-shaped answer: a T whose one long list (the
// array reached from the root through the member names `at`, which
// `list(out)` names in T) is read entry by entry, each entry's tree dropped
// once it is read, so the answer is never held as a tree beside what is
// kept of it; an answer past `bounds`' values is refused before an entry
// is kept. The rest of T is read as read_answer reads it; a list that is
// not an array is refused as read_answer refuses it. Counted as read_answer
// counts. The list is a vector, or a list with `add(value_type)` that keeps
// its entries in a form of its own (an add that returns a Result refuses an
// entry, and the read, with its error).
template <typename T, typename List>
Result<T> read_answer_by_entries(const GatewayTransport& transport, std::string_view body, http::AnswerBounds bounds,
                                 std::vector<std::string> at, List list) {
  using Entries = std::remove_reference_t<std::invoke_result_t<List&, T&>>;
  Entries entries;
  json::ParseOptions options;
  options.shape = json::members_of<T>();
  options.entries_at = std::move(at);
  options.each = [&](json::Member entry) -> Result<void> {
    // A member, not an element: the list is no array, and T's reader
    // refuses it below, as it stays in the tree.
    if (entry.name_end != 0) return ok();
    if constexpr (requires(typename Entries::value_type read_entry) { entries.add(std::move(read_entry)); }) {
      // A list kept in a form of its own takes each entry as read; one
      // that may refuse an entry (its bytes not free) fails the read.
      typename Entries::value_type read_entry{};
      VESK_TRY(json::read(json::Input(entry.value, body).taking(), read_entry));
      if constexpr (std::is_same_v<decltype(entries.add(std::move(read_entry))), Result<void>>) {
        return entries.add(std::move(read_entry));
      } else {
        entries.add(std::move(read_entry));
        return ok();
      }
    } else {
      return json::read(json::Input(entry.value, body).taking(), entries.emplace_back());
    }
  };
  Result<json::Value> root = parse_answer_by_entries(transport, body, bounds, std::move(options));
  if (!root.ok()) return std::move(root).error();
  T out{};
  if (Result<void> read = json::read(json::Input(*root, body).taking(), out); !read.ok()) {
    count_unreadable_answer(transport);
    return std::move(read).error();
  }
  list(out) = std::move(entries);
  return out;
}

// The parts of a refused answer (a status outside 2xx) an error is made of.
struct Refusal {
  int status = 0;
  // The Retry-After header in whole seconds; unset when absent or not a
  // number of seconds.
  std::optional<std::uint64_t> retry_after;
  // The kept body as error text (error_body_text).
  std::string body_text;
};
Refusal refusal_of(const http::Response& response);

// The HTTP client's own error behind a CoreErrc::Network error of get or
// post_json, for calls that treat some client failures apart (a success
// body over the call's limit is http::HttpErrc::TooLarge); null for any
// other error.
const Error* client_error(const Error& error);

// The HTTP status behind a CoreErrc::Unknown error of get or post_json (an
// answer the call did not expect); none for any other error. Lets a caller
// judge an answer (a 409, a 4xx) without reading it back out of the text.
std::optional<int> answer_status(const Error& error);

// The body of an answer as text for error messages: invalid UTF-8 sequences
// become U+FFFD, so the text can go into logs and JSON files.
std::string body_text(std::string_view body);

// The text of an answer's body as it goes into an error message: the
// body_text of what was kept and, when only the beginning was kept, that
// beginning without a character cut in two and the marker
// " …[body cut after <n> bytes]" (n: the bytes kept).
std::string error_body_text(std::string_view body, bool body_cut);
// The same for an answer a caller received from the HTTP client itself.
std::string error_body_text(const http::Response& response);

}  // namespace vesk::transport
