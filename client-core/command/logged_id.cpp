/*
 * Renders a command id for display, supplying a callback that hashes the whole id.
 */
#include "client-core/command/logged_id.h"

#include "base/digest/digest.h"
#include "base/log/log.h"

namespace vesk::command {

std::string logged_id(std::string_view id) {
  return log::shown_peer_name(id, [](std::string_view whole) { return "sha256 " + sha256_hex(whole); });
}

}  // namespace vesk::command
