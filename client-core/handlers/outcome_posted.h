#pragma once
// A hook from the session's outcome reporting to the handlers that end the
// process (restart, update): they must not end it before their own
// command's outcome has been posted, or the gateway never learns that the
// command ran and offers it again to the new process.
//
// The handler arms a signal for its command id before returning; the
// reporter calls posted() once the post for that id has been made (whether
// it succeeded or failed). Ids nobody armed are ignored.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/runtime/oneshot.h"

namespace vesk::handlers {

class OutcomePostedSignals {
 public:
  // A receiver that gets true once posted(command_id) is called. Arming the
  // same id again replaces the earlier receiver's sender (that receiver then
  // gets nothing).
  runtime::OneshotReceiver<bool> arm(const std::string& command_id);
  void posted(const std::string& command_id);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, runtime::OneshotSender<bool>> pending_;
};

using SharedOutcomePosted = std::shared_ptr<OutcomePostedSignals>;

}  // namespace vesk::handlers
