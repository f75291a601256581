#pragma once
// The command pull: the long poll for the next command of this device.
//
// The call takes the transport by reference: it must outlive the call.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "client-core/command/command.h"
#include "client-core/http/answer_bounds.h"
#include "client-core/transport/transport.h"

namespace vesk::transport {

// How long the gateway is asked to hold the pull open when it has nothing;
// well inside the client's 30 s time-out.
inline constexpr std::chrono::seconds kPullWait{20};

// The target of a pull: "/devices/<device>/commands/next?station=<station>&wait=20",
// or "...?wait=20" without a station. Both ids are encoded (path segment,
// query value), so ordinary ids go in unchanged and no id can reshape the
// request.
std::string pull_url(const GatewayTransport& transport, std::string_view device_id,
                     const std::optional<std::string>& station);

// JSON values (scalars, arrays, objects, member names) a pull answer may
// hold. A real command holds a few hundred (a receipt of many lines, a data
// operation's parameters); the body's byte bound alone would let the
// gateway hand out 2 million small numbers or empty objects, a tree of some
// 100-230 MB that takes the agent a second or more to build, command after
// command. At this bound the tree stays under about 30 MB.
inline constexpr std::size_t kMaxPullReplyValues = 262144;
// The pull's route: the gateway's body bound and these values.
inline constexpr http::AnswerBounds kPullAnswer{kGatewayMaxBodyBytes, kMaxPullReplyValues};

// Reads the body of a 2xx pull answer:
//   - JSON null: no command;
//   - an object with a member "command": that member's value stands for the
//     whole body (null: no command);
//   - anything else: the command itself, an object or a positional array;
//     id, kind and payload are required (a null payload is present), a key
//     given twice fails the command, unknown keys are ignored, and a kind
//     that names no known kind fails it with "unknown DeviceCommandKind: <name>".
// A body that is not JSON, or holds more than kMaxPullReplyValues values, is
// CoreErrc::Network; a command that does not read is CoreErrc::Json with the
// reader's message, a text past its bound (an id, a name, a time: 255 bytes)
// refused as it is read, before it is whole.
// `values`, when given, is set to the values the parse went through.
// pull_next_command charges the transport's answer pace what the parse went
// through (what a command costs beyond its values, the session loop paces
// by its processor time).
Result<std::optional<command::DeviceCommand>> read_pull_reply(std::string_view body, std::size_t* values = nullptr);

// GET the next command, with the capability token as bearer and no time-out
// of its own (the client's applies). 204 and a null body are no command;
// other answers as read_pull_reply; 401 CoreErrc::AuthExpired (body not read);
// any other status CoreErrc::Unknown "pull <status line>: <body>".
boost::asio::awaitable<Result<std::optional<command::DeviceCommand>>> pull_next_command(
    const GatewayTransport& transport, std::string device_id, std::optional<std::string> station,
    std::string bearer_token);

}  // namespace vesk::transport
