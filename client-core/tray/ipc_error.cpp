/*
 * Builds the tray link's errors by joining a fixed prefix, picked by error code, to a detail text,
 * and takes the same prefix off again for callers that want the detail alone.
 */
#include "client-core/tray/ipc_error.h"

#include <array>

#include "platform/local-socket/local_socket.h"

namespace vesk::tray {
namespace {

// Indexed by the value of IpcErrc, so the order must follow the enumerators: Timeout is 1 and
// finds "tray IPC timeout after ".
constexpr std::array<std::string_view, 6> kPrefixes = {
    "tray IPC unavailable: ",  "tray IPC timeout after ", "tray IPC protocol error: ",
    "platform not supported for IPC client: ", "tray IPC I/O error: ", "tray IPC JSON error: ",
};

Error make(IpcErrc code, std::string detail) {
  return Error(code, std::string(kPrefixes[static_cast<size_t>(code)]) + detail);
}

}  // namespace

Error unavailable_error(std::string detail) { return make(IpcErrc::Unavailable, std::move(detail)); }
Error timeout_error(std::chrono::nanoseconds reply_timeout) {
  return make(IpcErrc::Timeout, platform::local_socket::format_duration(reply_timeout));
}
Error protocol_error(std::string detail) { return make(IpcErrc::Protocol, std::move(detail)); }
Error io_error(std::string detail) { return make(IpcErrc::Io, std::move(detail)); }
Error json_error(std::string detail) { return make(IpcErrc::Json, std::move(detail)); }

// The result points into the message of e, so e must outlive it. Text that lacks its kind's prefix
// comes back whole.
std::string_view error_detail(const Error& e) {
  std::string_view text = e.message();
  if (e.domain() != error_domain(IpcErrc{})) return text;
  auto code = static_cast<size_t>(e.code());
  if (code < kPrefixes.size() && text.starts_with(kPrefixes[code])) text.remove_prefix(kPrefixes[code].size());
  return text;
}

}  // namespace vesk::tray
