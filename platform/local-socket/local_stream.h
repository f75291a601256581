#pragma once
// Asynchronous client side of the local stream endpoint: connect with the
// busy-retry budget and the peer checks, write one line, read one line with a
// time limit, a length cap and a read pace. The connection is the
// platform's stream (platform::fd::AsyncStream), watched only while the
// reader waits on it. Include only from asynchronous code (Asio).

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/runtime/sleep.h"
#include "base/secret/wiping_allocator.h"
#include "platform/fd/async_stream.h"
#include "platform/local-socket/local_socket.h"

namespace vesk::platform::local_socket {

using Socket = platform::fd::AsyncStream;

// The pace a reply line is read at: a burst of kLineReadBurstBytes (a whole
// line of the default cap in full reads never meets it), then
// kLineReadBytesPerInterval every kLineReadInterval, each read charged at
// least kLineReadFloorBytes. A peer that writes its reply a byte at a time
// is read a few times a second, what came meanwhile in one read, instead of
// waking the agent at every byte; the read's time limit still ends it.
inline constexpr std::int64_t kLineReadBurstBytes = 2 * std::int64_t{kDefaultMaxLineBytes};
inline constexpr std::int64_t kLineReadBytesPerInterval = 16 * 1024;
inline constexpr std::chrono::seconds kLineReadInterval{1};
inline constexpr std::int64_t kLineReadFloorBytes = 4 * 1024;

struct ConnectOptions {
  // Folder in which a pipe name `\\.\pipe\NAME` is looked up as NAME.
  std::filesystem::path runtime_dir{std::string(kDefaultRuntimeDir)};
  // Users trusted as listeners besides root and the agent's own user.
  std::vector<uid_t> allowed_peer_uids;
  // Budget for the whole connect, counted from the first attempt.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(2);
  // Pause between attempts while the listener is busy.
  std::chrono::nanoseconds busy_retry = std::chrono::milliseconds(50);
};

// Opens the endpoint: resolves the name, checks the folder, connects
// (retrying while the listener's queue is full, within connect_timeout) and
// checks the listener's user. Errors: InvalidEndpoint, UnsafeFolder,
// ConnectFailed ("connect failed on <endpoint>: <os text> (<kind>)"),
// ConnectTimedOut ("connect timed out (2s) on <endpoint>"), PeerRejected.
boost::asio::awaitable<Result<Socket>> connect(std::string endpoint, ConnectOptions options);

// Writes all of `bytes`; no time limit. Error: WriteFailed.
boost::asio::awaitable<Result<void>> write_all(Socket& socket, std::string_view bytes);

// Reads one line, at the read pace above: the bytes before the first line
// feed, or all bytes when the peer closes without one; bytes after the line
// feed are dropped. The line feed is not part of the result. The line may hold a secret (a typed
// password): it and every buffer it passed through are wiped when released.
// Errors: ReadTimedOut when `timeout` passes first on `sleeper`, ClosedWithoutData when
// the peer closes before any byte, LineTooLong when more than `max_bytes`
// arrive without a line feed, ReadFailed.
boost::asio::awaitable<Result<WipedChars>> read_line(Socket& socket, std::size_t max_bytes,
                                                      std::chrono::nanoseconds timeout, runtime::Sleeper& sleeper);

}  // namespace vesk::platform::local_socket
