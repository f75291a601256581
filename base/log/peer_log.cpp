/*
 * Sends each line to the charged or uncharged free write.
 */
#include "base/log/peer_log.h"

namespace vesk::log {

void PeerLog::write(Level level, std::string_view target, std::string_view message, Fields fields) const {
  if (share_) {
    log::write(level, target, message, fields, *share_);
  } else {
    // Unqualified, write would name this member and recurse without end.
    log::write(level, target, message, fields);
  }
}

}  // namespace vesk::log
