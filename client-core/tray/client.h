#pragma once
// The agent's end of the tray link: open the tray's endpoint, write one
// request line, read one reply line, close. Each prompt uses its own
// connection and nothing is kept between exchanges. Include only from
// asynchronous code (Asio).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "base/error/result.h"
#include "client-core/tray/ipc_error.h"
#include "client-core/tray/link.h"
#include "client-core/tray/messages.h"
#include "platform/local-socket/local_stream.h"

namespace vesk::tray {

// An open connection to the tray; consumed by request().
class TrayPipe {
 public:
  TrayPipe(platform::local_socket::Socket socket, std::size_t max_reply_bytes, runtime::Sleeper& sleeper)
      : socket_(std::move(socket)), max_reply_bytes_(max_reply_bytes), sleeper_(&sleeper) {}
  platform::local_socket::Socket& socket() { return socket_; }
  std::size_t max_reply_bytes() const { return max_reply_bytes_; }
  runtime::Sleeper& sleeper() const { return *sleeper_; }

 private:
  platform::local_socket::Socket socket_;
  std::size_t max_reply_bytes_;
  runtime::Sleeper* sleeper_;
};

// Opens the endpoint. Every failure is Unavailable: a path that is neither a
// pipe name nor an absolute socket path ("refusing non-pipe IPC endpoint
// ..."), an unsafe folder, a refused or failed connect ("connect failed on
// ... (NotFound)"), a listener busy for the whole budget ("connect timed out
// (2s) on ..."), a listener running as an untrusted user.
boost::asio::awaitable<Result<TrayPipe>> connect(std::string path, ClientOptions options = {});

// One exchange on `pipe`, which is closed when it ends. The reply timeout
// starts once the request is written and runs on the options' sleeper. Errors: Io (write or read failure,
// reply not UTF-8), Timeout, Protocol with `end_of_stream_text` when the tray
// closes without writing, Protocol "malformed response from tray: ..." for a
// line that is no message, Protocol for a line over the length cap. The
// reply's kind and request id are the caller's to check.
boost::asio::awaitable<Result<IpcMessage>> request(TrayPipe pipe, const IpcMessage& message,
                                                   std::chrono::nanoseconds reply_timeout,
                                                   std::string end_of_stream_text);

}  // namespace vesk::tray
