#pragma once
// Errors of the tray link. The message of each is its display text: a fixed
// prefix per kind, then the detail.
//
//   Unavailable           "tray IPC unavailable: " + why the endpoint could not be used
//   Timeout               "tray IPC timeout after " + the reply timeout ("35s")
//   Protocol              "tray IPC protocol error: " + what was wrong with the answer
//   PlatformNotSupported  "platform not supported for IPC client: " + text
//   Io                    "tray IPC I/O error: " + the OS error text
//   Json                  "tray IPC JSON error: " + the JSON layer's text

#include <chrono>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace vesk::tray {

enum class IpcErrc { Unavailable, Timeout, Protocol, PlatformNotSupported, Io, Json };
constexpr std::string_view error_domain(IpcErrc) { return "ipc_client"; }

Error unavailable_error(std::string detail);
Error timeout_error(std::chrono::nanoseconds reply_timeout);
Error protocol_error(std::string detail);
Error io_error(std::string detail);
Error json_error(std::string detail);

// The display text.
inline const std::string& fmt_ipc_error(const Error& e) { return e.message(); }

// The display text without its kind's prefix, e.g. only the connect failure
// of an Unavailable error. The whole text for an error of another domain.
std::string_view error_detail(const Error& e);

}  // namespace vesk::tray
