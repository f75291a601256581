#include "client-core/transport/pull.h"

#include <algorithm>

#include "client-core/http/url.h"
#include "client-core/session/core_error.h"
#include "client-core/transport/request.h"
#include "json/core/bounded.h"
#include "json/core/reader.h"
#include "json/core/record.h"

namespace vesk::transport {

std::string pull_url(const GatewayTransport& transport, std::string_view device_id,
                     const std::optional<std::string>& station) {
  std::string rest = "/commands/next?";
  if (station) {
    rest += "station=";
    rest += http::encode_query_value(*station);
    rest += '&';
  }
  rest += "wait=" + std::to_string(kPullWait.count());
  return device_url(transport, device_id, rest);
}

Result<std::optional<command::DeviceCommand>> read_pull_reply(std::string_view body, std::size_t* values) {
  // The command is kept as the tree it is read into: built to its own shape
  // (the members it does not name, and a wrapper's others, checked and
  // counted but never built), its payload then moved out of the tree, never
  // copied.
  const json::Shape command_shape = json::members_of<command::DeviceCommand>();
  json::ParseOptions options;
  options.shape = command_shape.with("command", command_shape);
  options.max_values = kMaxPullReplyValues;
  auto parsed = json::parse(body, options, values);
  if (!parsed.ok()) {
    // A text past its bound is the command's reader refusing it, only
    // earlier: as the parse meets it, before it is whole.
    if (parsed.error().is(json::JsonErrc::InvalidLength)) return session::core_error::json(parsed.error());
    return session::core_error::network("error decoding response body: " + parsed.error().message());
  }
  const json::Value& root = *parsed;
  const json::Value* command = &root;
  if (const json::Value* wrapped = root.find("command")) command = wrapped;
  if (command->is_null()) return std::optional<command::DeviceCommand>();

  // Read against the body's text, not as a generic value: a key given twice
  // must fail the command rather than quietly keep its last value.
  command::DeviceCommand out;
  auto read = json::read(json::Input(*command, body).taking(), out);
  if (!read.ok()) return session::core_error::json(read.error());
  return std::optional<command::DeviceCommand>(std::move(out));
}

boost::asio::awaitable<Result<std::optional<command::DeviceCommand>>> pull_next_command(
    const GatewayTransport& transport, std::string device_id, std::optional<std::string> station,
    std::string bearer_token) {
  const CallRules rules{.name = "pull", .answer = kPullAnswer};
  std::string url = pull_url(transport, device_id, station);
  auto getting = get(transport, std::move(url), bearer_token, rules);
  auto answer = co_await std::move(getting);
  if (!answer.ok()) co_return std::move(answer).error();
  if (answer->status == 204) co_return std::optional<command::DeviceCommand>();
  std::size_t values = 0;
  auto read = read_pull_reply(answer->body, &values);
  count_answer_values(transport, values);
  if (!read.ok()) count_unreadable_answer(transport);
  co_return read;
}

}  // namespace vesk::transport
