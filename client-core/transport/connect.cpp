#include "client-core/transport/connect.h"

#include <charconv>
#include <optional>
#include <string>

#include "base/text/decimal.h"
#include "base/text/white_space.h"
#include "client-core/command/command.h"
#include "client-core/session/core_error.h"
#include "client-core/transport/request.h"
#include "client-core/records/policy_extra.h"

namespace vesk::transport {
namespace {

namespace core_error = session::core_error;

// The statuses connect maps itself; 401 among them because its body decides
// between an expired bootstrap token and a revoked device.
constexpr int kConnectStatuses[] = {401, 403, 409, 422, 429};

bool says_revoked(std::string_view body) {
  return body.find("\"token_revoked\"") != std::string_view::npos ||
         body.find("\"terminal\":true") != std::string_view::npos ||
         body.find("\"terminal\": true") != std::string_view::npos;
}

// The first text of the reply's own that is longer than its bound, as
// "<member>: <n> bytes, more than <bound>"; none when each is within.
std::optional<std::string> overlong_text(const records::ConnectResponse& reply) {
  std::optional<std::string> found;
  const auto check = [&found](std::string_view member, std::string_view text, std::size_t bound) {
    if (found || text.size() <= bound) return;
    found = std::string(member) + ": " + std::to_string(text.size()) + " bytes, more than " + std::to_string(bound);
  };
  check("capability_token", reply.capability_token, kMaxCapabilityTokenBytes);
  check("session_id", reply.session_id, kMaxConnectTextBytes);
  check("token_expires_at", reply.token_expires_at, kMaxConnectTextBytes);
  check("project_id", reply.project_id.value_or(""), command::kProjectIdBytes);
  check("server_time_iso", reply.server_time_iso.value_or(""), kMaxConnectTextBytes);
  check("module_set_digest", reply.module_set_digest.value_or(""), kMaxConnectTextBytes);
  for (const std::string& project : reply.allowed_project_ids) check("allowed_project_ids", project, command::kProjectIdBytes);
  for (const auto& [project, policy] : reply.policy_by_project) check("policy_by_project", project, command::kProjectIdBytes);
  for (const auto& [project, status] : reply.policy_status_by_project) {
    check("policy_status_by_project", project, command::kProjectIdBytes);
    check("policy_status_by_project", status, kMaxConnectTextBytes);
  }
  return found;
}

}  // namespace

std::optional<std::uint64_t> parse_retry_after(const std::string* value) {
  if (value == nullptr) return std::nullopt;
  for (const unsigned char c : *value) {
    if ((c < 0x20 || c > 0x7E) && c != '\t') return std::nullopt;
  }
  return text::plus_whole_decimal(text::trim_ascii_blank(*value));
}

boost::asio::awaitable<Result<records::ConnectResponse>> post_connect(const GatewayTransport& transport,
                                                                      std::string bootstrap_token, std::string body) {
  const CallRules rules{.name = "connect", .own_statuses = kConnectStatuses, .answer = kConnectAnswer};
  std::string url = transport.base_url + "/devices/connect";
  auto posting = post_json(transport, std::move(url), bootstrap_token, std::move(body), rules);
  auto sent = co_await std::move(posting);
  if (!sent.ok()) co_return std::move(sent).error();
  const Answer& answer = *sent;

  switch (answer.status) {
    case 401:
      if (says_revoked(answer.body)) co_return core_error::device_revoked(answer.text());
      co_return core_error::auth_expired();
    case 403:
      co_return core_error::device_revoked(answer.text());
    case 409:
    case 422:
      co_return core_error::manifest_rejected(answer.text());
    case 429:
      co_return core_error::rate_limited(parse_retry_after(answer.header("Retry-After")));
    default:
      break;
  }
  auto reply = read_answer<records::ConnectResponse>(transport, answer, rules);
  if (!reply.ok()) co_return core_error::network("connect reply unreadable: " + reply.error().message());
  // A reply read but past a bound of its own costs what one past its values
  // would, and is unreadable like one.
  const auto refuse = [&](const std::string& why) {
    count_answer_values(transport, rules.answer.values);
    count_unreadable_answer(transport);
    return core_error::network("connect reply unreadable: " + why);
  };
  // Each text is bounded here, where it enters: the token would otherwise
  // go out as a header of every call after, and fail each.
  if (std::optional<std::string> overlong = overlong_text(*reply)) co_return refuse(*overlong);
  // The free `extra` members likewise: the policy cache writes them back,
  // each level of nesting widening every line below.
  for (const auto& [project, policy] : reply->policy_by_project) {
    if (Result<void> within = records::check_extra_bounds(policy); !within.ok()) {
      co_return refuse(within.error().message());
    }
  }
  co_return std::move(reply).value();
}

}  // namespace vesk::transport
