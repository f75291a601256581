#pragma once
// Where the tray listens and how the agent may reach it: what the runtime
// holds in tray mode. Nothing here opens a socket, so every component that
// keeps or passes a tray link includes this header, never client.h.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "platform/local-socket/local_socket.h"

namespace vesk::runtime {
class Sleeper;
}

namespace vesk::tray {

struct ClientOptions {
  // Folder in which a pipe name `\\.\pipe\NAME` is looked up as NAME.
  std::filesystem::path runtime_dir{std::string(platform::local_socket::kDefaultRuntimeDir)};
  // Users trusted to serve the endpoint besides root and the agent's own user.
  std::vector<uid_t> allowed_peer_uids;
  // Budget of the whole connect, busy retries included.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(2);
  std::chrono::nanoseconds busy_retry = std::chrono::milliseconds(50);
  // Longest reply line (line feed not counted); a longer one is a protocol error.
  std::size_t max_reply_bytes = platform::local_socket::kDefaultMaxLineBytes;
  // What the reply deadline waits on: the runtime's sleeper, a fake one in
  // tests; null: real time.
  runtime::Sleeper* sleeper = nullptr;
};

// The setting that names further users trusted to serve the tray endpoint:
// decimal user ids separated by commas, e.g. "1000,1001".
inline constexpr std::string_view kTrustedUidsEnv = "VESK_TRAY_TRUSTED_UIDS";

// Default options with the trusted users of `trusted_uids` (the value of
// kTrustedUidsEnv as read at start; absent: none). A malformed list is an
// error rather than an empty list: whom to trust is not guessed.
Result<ClientOptions> client_options(const std::optional<std::string>& trusted_uids);

// The tray endpoint of a runtime in tray mode: the configured path (a socket
// path or a pipe name) and how to reach it.
struct TrayLink {
  std::string path;
  ClientOptions options;
};

}  // namespace vesk::tray
