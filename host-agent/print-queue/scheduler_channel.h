#pragma once
// One print job's exchanges with the print scheduler: IPP messages POSTed
// over HTTP on a connection of the job's own, through libcurl.
//
// The job has one time limit, from the channel's opening to its last
// exchange, and it is kept by the transfer itself: each exchange may take
// at most what is left of it (libcurl's whole-transfer limit, which covers
// the connect, every reconnect and resend libcurl makes inside the
// exchange, and a scheduler that answers a byte now and then), and none is
// started once it is spent. When the scheduler asks a local client to
// prove who it is by its socket ("PeerCred"), the exchange is repeated
// once here, within the same limit, naming the user.
//
// The channel only carries bytes: the IPP messages are built and read by
// the caller. Every call for a channel is made from one thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/result.h"

namespace vesk::print_queue {

// Where the scheduler listens, as the client library's settings name it.
struct SchedulerAddress {
  // A path (starting with "/") is a local socket; anything else is a host
  // name or address, reached on `port`.
  std::string server;
  int port = 631;
  // TLS from the first byte; only for a host, never on a local socket.
  bool tls = false;
};

class SchedulerChannel {
 public:
  // Starts the job's time; connects nothing yet (the first exchange does).
  // `user` is the name a "PeerCred" answer is given.
  static Result<std::unique_ptr<SchedulerChannel>> open(SchedulerAddress address, std::string user,
                                                        std::chrono::milliseconds limit);
  ~SchedulerChannel();
  SchedulerChannel(const SchedulerChannel&) = delete;
  SchedulerChannel& operator=(const SchedulerChannel&) = delete;

  // POSTs `message` followed by `document` to `resource` (a path such as
  // "/printers/POS891", sent as given) and returns the body of the 200
  // answer. Fails with the scheduler's HTTP status, with the connection's
  // failure, or, once the job's time is spent, with did_not_answer().
  // `cap`, when given, is the most this exchange may take even when more of
  // the job's time is left (a clean-up after a failure is given a few
  // seconds, not the rest of the job); running out of it fails with
  // did_not_answer(cap) and counts as the job's time spent.
  Result<std::string> exchange(std::string_view resource, std::string_view message,
                               std::span<const std::uint8_t> document = {},
                               std::optional<std::chrono::milliseconds> cap = std::nullopt);

  // Whether the job's time is spent (or an exchange ran out of its time);
  // no exchange is then made.
  bool expired() const;

  // "the print scheduler at " + server + " did not answer within " + the
  // job's limit (or `limit`, when given) in seconds ("30 s", "0.4 s").
  Error did_not_answer(std::optional<std::chrono::milliseconds> limit = std::nullopt) const;

  // The server as given, for texts.
  const std::string& server() const { return address_.server; }

 private:
  struct Transfer;
  SchedulerChannel(SchedulerAddress address, std::string user, std::chrono::milliseconds limit, void* easy);
  Result<std::string> post(std::string_view resource, std::string_view message, std::span<const std::uint8_t> document,
                           std::chrono::steady_clock::time_point deadline,
                           std::optional<std::chrono::milliseconds> cap, bool& peer_cred_asked);

  SchedulerAddress address_;
  std::string user_;
  std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point deadline_;
  void* easy_;               // the job's curl handle: its connection is reused from one exchange to the next
  bool spent_ = false;       // an exchange ran out of the job's time
  bool send_peer_cred_ = false;  // the scheduler asked for it once; every later request carries it
};

// The largest answer taken from the scheduler; a longer one fails the
// exchange as soon as it passes this.
inline constexpr std::size_t kMaxSchedulerAnswerBytes = 1024 * 1024;

}  // namespace vesk::print_queue
