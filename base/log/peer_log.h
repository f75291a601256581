#pragma once
// The log as the lines a peer causes reach it.

#include <memory>
#include <string_view>
#include <utility>

#include "base/log/log.h"

namespace vesk::log {

// Every line written through it is charged to the peer's share (past the
// share it is counted, not written), so a path that acts for a peer holds
// one of these and cannot choose, line by line, whether the peer pays.
// Without a share (a direct call, a runtime built without one) the lines
// are the agent's own and written unbudgeted. Copies share the share.
class PeerLog {
 public:
  PeerLog() = default;
  explicit PeerLog(std::shared_ptr<LineBudget> share) : share_(std::move(share)) {}

  void write(Level level, std::string_view target, std::string_view message, Fields fields = {}) const;
  void error(std::string_view target, std::string_view message, Fields fields = {}) const {
    write(Level::Error, target, message, fields);
  }
  void warn(std::string_view target, std::string_view message, Fields fields = {}) const {
    write(Level::Warn, target, message, fields);
  }
  void info(std::string_view target, std::string_view message, Fields fields = {}) const {
    write(Level::Info, target, message, fields);
  }
  void debug(std::string_view target, std::string_view message, Fields fields = {}) const {
    write(Level::Debug, target, message, fields);
  }

  // The share itself, for what charges the same peer elsewhere (null: none).
  const std::shared_ptr<LineBudget>& share() const { return share_; }

 private:
  std::shared_ptr<LineBudget> share_;
};

}  // namespace vesk::log
