#pragma once
// What the local-model tests share: a command around a payload, running a
// handler body to its end, and an environment that sends every request to
// the loopback stand-in directly.

#include <string>
#include <utility>

#include "client-core/command/command.h"
#include "client-core/handlers/handler.h"
#include "json/core/reader.h"
#include "json/core/writer.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::local_models::testing {

inline command::DeviceCommand command_with(std::string_view payload_json,
                                           command::DeviceCommandKind kind = command::DeviceCommandKind::LlmModelInfer) {
  command::DeviceCommand c;
  c.id = "cmd-1";
  c.kind = kind;
  auto parsed = json::parse(payload_json);
  if (parsed.ok()) c.payload = std::move(parsed).value();
  return c;
}

// The message of a failure output, or "" for a success.
inline std::string message_of(const handlers::HandlerOutput& out) {
  if (const auto* f = std::get_if<handlers::Failed>(&out)) return f->message;
  if (const auto* i = std::get_if<handlers::Invalid>(&out)) return i->message;
  if (const auto* d = std::get_if<handlers::Denied>(&out)) return d->message;
  if (const auto* r = std::get_if<handlers::Rejected>(&out)) return r->message;
  return {};
}

// The result JSON of a success, as compact text ("" otherwise).
inline std::string result_text(const handlers::HandlerOutput& out) {
  if (const auto* c = std::get_if<handlers::Completed>(&out)) return json::write_compact(c->result);
  return {};
}

struct NoProxies {
  vesk::testing::ScopedEnv http{"http_proxy", std::nullopt};
  vesk::testing::ScopedEnv https{"https_proxy", std::nullopt};
  vesk::testing::ScopedEnv all{"all_proxy", std::nullopt};
  vesk::testing::ScopedEnv all_upper{"ALL_PROXY", std::nullopt};
  vesk::testing::ScopedEnv http_upper{"HTTP_PROXY", std::nullopt};
};

}  // namespace vesk::local_models::testing

