#pragma once
// A command's id as log lines show it.

#include <string>
#include <string_view>

namespace vesk::command {

// `id` as log lines show it, whoever's line it is (the session's, a
// handler's, the gate's, a module's answer naming it): escaped and cut at
// 64 bytes (log::shown_peer_name); a longer one with its SHA-256 beside,
// "<first bytes>…[N bytes cut] (sha256 <64 hex>)", the key the run journal
// keeps it by, so the lines of one command find each other and its entry.
// Texts that are no log line (the health file, the audit line) keep
// shown_id's cut.
std::string logged_id(std::string_view id);

}  // namespace vesk::command
