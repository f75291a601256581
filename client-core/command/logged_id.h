#pragma once
// A command's id as every text shows it: log lines, the health file, the
// audit log.

#include <string>
#include <string_view>

namespace vesk::command {

// `id` as every text shows it, whoever's it is (a log line of the session,
// a handler, the gate or a module's answer naming it; the health file; the
// audit line): escaped and cut at 64 bytes (log::shown_peer_name); a longer
// one with its SHA-256 beside, "<first bytes>…[N bytes cut] (sha256 <64
// hex>)", the key the run journal keeps it by, so that two ids alike in
// their first bytes are told apart and each text about a command finds
// the others and its entry.
std::string logged_id(std::string_view id);

}  // namespace vesk::command
