/*
 * Carries one exchange with the tray over a local socket and turns socket and codec failures into
 * the tray link's own error codes. connect() comes first: its TrayPipe carries the reply cap and
 * the sleeper along with the socket, so request() needs no options. request() sends the text of
 * encode_message(), reads one line back and hands it to decode_message().
 */
#include "client-core/tray/client.h"

#include <boost/asio/this_coro.hpp>

#include "base/log/log.h"
#include "base/text/utf8.h"
#include "client-core/tray/codec.h"
#include "client-core/tray/wire_text.h"

namespace vesk::tray {
namespace asio = boost::asio;
using platform::local_socket::LocalSocketErrc;

namespace {
constexpr std::string_view kLogTarget = "client_core::tray";
}

asio::awaitable<Result<TrayPipe>> connect(std::string path, ClientOptions options) {
  platform::local_socket::ConnectOptions connect_options;
  connect_options.runtime_dir = std::move(options.runtime_dir);
  connect_options.allowed_peer_uids = std::move(options.allowed_peer_uids);
  connect_options.connect_timeout = options.connect_timeout;
  connect_options.busy_retry = options.busy_retry;
  auto socket = co_await platform::local_socket::connect(path, std::move(connect_options));
  if (!socket) {
    const Error& e = socket.error();
    log::warn(kLogTarget, "tray endpoint unavailable", {{"reason", e.message()}});
    co_return e.caused(IpcErrc::Unavailable, unavailable_error(e.message()).message());
  }
  // The pipe keeps only a pointer to the sleeper, so one given in the options must outlive the
  // pipe and its request.
  runtime::Sleeper& sleeper = options.sleeper != nullptr ? *options.sleeper : runtime::real_sleeper();
  co_return TrayPipe(std::move(socket).value(), options.max_reply_bytes, sleeper);
}

// The pipe is held by value, so its socket goes with the coroutine on every return path. The
// message is a reference read once the coroutine is awaited, so it must still be alive then.
asio::awaitable<Result<IpcMessage>> request(TrayPipe pipe, const IpcMessage& message,
                                            std::chrono::nanoseconds reply_timeout,
                                            std::string end_of_stream_text) {
  std::string line = encode_message(message);
  line += '\n';
  auto written = co_await platform::local_socket::write_all(pipe.socket(), line);
  if (!written) co_return written.error().caused(IpcErrc::Io, io_error(written.error().message()).message());

  auto reading =
      platform::local_socket::read_line(pipe.socket(), pipe.max_reply_bytes(), reply_timeout, pipe.sleeper());
  auto reply = co_await std::move(reading);
  if (!reply) {
    const Error& e = reply.error();
    // Three socket errors have meanings of their own for the caller; whatever is left falls
    // through to Io below.
    if (e.is(LocalSocketErrc::ReadTimedOut)) co_return timeout_error(reply_timeout);
    if (e.is(LocalSocketErrc::ClosedWithoutData)) co_return protocol_error(std::move(end_of_stream_text));
    if (e.is(LocalSocketErrc::LineTooLong)) {
      log::warn(kLogTarget, "tray reply refused: line too long",
                {{"max_bytes", static_cast<uint64_t>(pipe.max_reply_bytes())}});
      co_return e.caused(IpcErrc::Protocol, protocol_error(e.message()).message());
    }
    co_return e.caused(IpcErrc::Io, io_error(e.message()).message());
  }
  // The line may hold a typed password: it is read in place, never copied
  // (the line's own buffer is wiped when it goes).
  const std::string_view line_text(reply->data(), reply->size());
  // Checked before decoding, so bad bytes are reported as Io and not as a malformed Protocol
  // reply.
  if (!text::is_valid_utf8(line_text)) co_return io_error("stream did not contain valid UTF-8");
  auto decoded = decode_message(trim_trailing_white_space(line_text));
  if (!decoded) {
    co_return decoded.error().caused(IpcErrc::Protocol,
                                     protocol_error("malformed response from tray: " + decoded.error().message())
                                         .message());
  }
  co_return std::move(decoded).value();
}

}  // namespace vesk::tray
