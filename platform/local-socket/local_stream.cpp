/*
 * Connects to the local endpoint, writes to it and reads one reply line, as coroutines. connect
 * hands out a Socket only after the folder check before connecting and the peer check after it
 * have both passed, so no byte is written to a refused listener. read_line races an untimed
 * reading loop against a sleep, and the loop paces itself and caps the length. The reply passes
 * only through storage that is wiped on release.
 */
#include "platform/local-socket/local_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "base/log/log.h"
#include "base/runtime/byte_pace.h"
#include "base/secret/wipe.h"
#include "base/text/quote.h"
#include "platform/local-socket/log_target.h"

namespace vesk::platform::local_socket {
namespace asio = boost::asio;

namespace {

// Makes an awaited operation return its error code in a tuple instead of throwing it.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The read buffer lives in the coroutine's frame, which is freed (or kept for
// reuse) without being cleared: it is wiped whenever the frame goes, also
// when a timeout cancels the read.
struct ReadBuffer {
  char bytes[8192];
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { wipe_memory(bytes, sizeof bytes); }
};

// Collects chunks until a line feed, the end of the stream, the cap or an error. It has no time
// limit of its own; read_line supplies that.
asio::awaitable<Result<WipedChars>> read_line_unbounded_in_time(Socket& socket, std::size_t max_bytes,
                                                                runtime::Sleeper& sleeper) {
  WipedChars line;
  ReadBuffer buf;
  // The burst is 128 KiB and a read costs at least 4 KiB, so about 32 tiny reads pass freely.
  // After that, 16 KiB a second allows about four.
  runtime::BytePace pace(sleeper, {kLineReadBurstBytes, kLineReadBytesPerInterval, kLineReadInterval,
                                   kLineReadFloorBytes, kLineReadFloorBytes});
  while (true) {
    auto pacing = pace.before_read();
    co_await std::move(pacing);
    auto reading = socket.read_some(buf.bytes, sizeof buf.bytes);
    auto [ec, n] = co_await std::move(reading);
    // A read of zero bytes without an error is treated as the end of the stream; otherwise the
    // loop would go on with nothing gained.
    if (!ec && n == 0) ec = asio::error::eof;
    if (!ec) pace.charge(n);
    std::string_view chunk(buf.bytes, n);
    size_t lf = chunk.find('\n');
    // What follows the line feed is cut off before the length check, so it does not count towards
    // the cap.
    if (lf != std::string_view::npos) chunk = chunk.substr(0, lf);
    // Checked before the append, so line never grows past max_bytes. With a cap of 64, a line of
    // 64 bytes plus line feed passes and one of 65 fails.
    if (line.size() + chunk.size() > max_bytes) {
      co_return Error(LocalSocketErrc::LineTooLong,
                      "reply line longer than " + std::to_string(max_bytes) + " bytes");
    }
    line.insert(line.end(), chunk.begin(), chunk.end());
    if (lf != std::string_view::npos) co_return std::move(line);
    // Handled before the general error below because eof is Asio's own code, not an errno that
    // io_error_text could name. A lone line feed has already returned an empty line above, so an
    // empty line here means that no byte came.
    if (ec == asio::error::eof) {
      if (line.empty()) co_return Error(LocalSocketErrc::ClosedWithoutData, "peer closed without writing");
      co_return std::move(line);
    }
    if (ec) co_return Error(LocalSocketErrc::ReadFailed, io_error_text(ec.value()));
  }
}

}  // namespace

// Both arguments are taken by value, so they live in the coroutine frame across its suspensions.
asio::awaitable<Result<Socket>> connect(std::string endpoint, ConnectOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto resolved = resolve_endpoint(endpoint, options.runtime_dir);
  if (!resolved) co_return std::move(resolved).error();
  const std::filesystem::path socket_path = std::move(resolved).value();
  VESK_CO_TRY(check_socket_folder(socket_path));

  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  asio::steady_timer pause(executor);
  platform::fd::UniqueFd fd;
  while (true) {
    Attempt attempt = connect_once(socket_path);
    if (attempt.fd.valid()) {
      fd = std::move(attempt.fd);
      break;
    }
    // Only a full accept queue is worth waiting for. Any other error, such as ENOENT or
    // ECONNREFUSED, ends the connect at once.
    if (attempt.error != EAGAIN) {
      co_return Error(LocalSocketErrc::ConnectFailed, "connect failed on " + text::debug_quote(endpoint) + ": " +
                                                          io_error_text(attempt.error) + " (" +
                                                          std::string(io_error_kind(attempt.error)) + ")");
    }
    auto now = std::chrono::steady_clock::now();
    // The deadline is looked at after an attempt, so even a zero budget gets one try.
    if (now >= deadline) {
      co_return Error(LocalSocketErrc::ConnectTimedOut, "connect timed out (" +
                                                            format_duration(options.connect_timeout) + ") on " +
                                                            text::debug_quote(endpoint));
    }
    // The last pause is cut to the time left: with 20 ms to go and a 50 ms retry it waits 20 ms,
    // then tries once more.
    pause.expires_after(std::min<std::chrono::nanoseconds>(options.busy_retry, deadline - now));
    co_await pause.async_wait(kUseTuple);
  }

  // On either refusal below, fd goes out of scope and closes the connection.
  auto cred = peer_credentials(fd.get());
  if (!cred) {
    log::warn(kLogTarget, "refusing local endpoint: peer credentials unreadable",
              {{"socket", socket_path.string()}});
    co_return std::move(cred).error();
  }
  if (!peer_uid_trusted(cred->uid, options.allowed_peer_uids)) {
    log::warn(kLogTarget, "refusing local endpoint: listener runs as an untrusted user",
              {{"socket", socket_path.string()}, {"peer_uid", static_cast<uint64_t>(cred->uid)},
               {"peer_pid", static_cast<int64_t>(cred->pid)}});
    co_return Error(LocalSocketErrc::PeerRejected, "refusing peer on " + text::debug_quote(endpoint) +
                                                       ": listener runs as untrusted uid " +
                                                       std::to_string(cred->uid));
  }

  co_return Socket(executor, std::move(fd));
}

asio::awaitable<Result<void>> write_all(Socket& socket, std::string_view bytes) {
  auto writing = socket.write_all(bytes);
  const boost::system::error_code ec = co_await std::move(writing);
  // eof carries a number from Asio's own category; read as an errno it would give an unrelated
  // text, so it gets its own message.
  if (ec == asio::error::eof) co_return Error(LocalSocketErrc::WriteFailed, "failed to write whole buffer (WriteZero)");
  if (ec) co_return Error(LocalSocketErrc::WriteFailed, io_error_text(ec.value()));
  co_return ok();
}

asio::awaitable<Result<WipedChars>> read_line(Socket& socket, std::size_t max_bytes,
                                               std::chrono::nanoseconds timeout, runtime::Sleeper& sleeper) {
  auto reading = read_line_unbounded_in_time(socket, max_bytes, sleeper);
  auto sleeping = runtime::until_passed(sleeper, std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  // The limit covers the whole line, pacing pauses included, so a peer that keeps sending single
  // bytes cannot extend it. Index 0 is the reading and index 1 the sleep, in argument order.
  auto racing = runtime::first_of(std::move(reading), std::move(sleeping));
  auto winner = co_await std::move(racing);
  if (winner.index() == 1) {
    co_return Error(LocalSocketErrc::ReadTimedOut, "no reply within " + format_duration(timeout));
  }
  co_return std::get<0>(std::move(winner));
}

}  // namespace vesk::platform::local_socket
