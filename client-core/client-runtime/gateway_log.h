#pragma once
// The lines the gateway's command stream causes: a failure or refusal of
// each command, the answer to an offer of one that ran, the kept outcomes'
// warnings. The gateway chooses how many commands it sends and what their
// ids and texts hold, so those lines are charged to a share of the log of
// their own (ClientRuntime::gateway_log, as much as a module's: 200 KiB per
// 10 s); past it they are counted, and the count is told once a window
// ("gateway log budget exceeded — N lines suppressed").

#include <string>
#include <string_view>

#include "base/log/log.h"

namespace vesk::client_runtime {

struct ClientRuntime;

// A command's id as those lines show it (log::shown_peer_name): escaped and
// cut at 64 bytes; a longer one with its SHA-256 (the run journal's key)
// beside, "<first bytes>…[N bytes cut] (sha256 <64 hex>)".
std::string logged_id(std::string_view command_id);

// The share those lines are charged to.
log::LineBudget& gateway_log(const ClientRuntime& rt);

inline void gateway_warn(const ClientRuntime& rt, std::string_view target, std::string_view message,
                         log::Fields fields = {}) {
  log::write(log::Level::Warn, target, message, fields, gateway_log(rt));
}
inline void gateway_info(const ClientRuntime& rt, std::string_view target, std::string_view message,
                         log::Fields fields = {}) {
  log::write(log::Level::Info, target, message, fields, gateway_log(rt));
}
inline void gateway_error(const ClientRuntime& rt, std::string_view target, std::string_view message,
                          log::Fields fields = {}) {
  log::write(log::Level::Error, target, message, fields, gateway_log(rt));
}

}  // namespace vesk::client_runtime
