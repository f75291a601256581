#pragma once
// The dev-light push status of each project, which the lanes set and the
// health file and the state report copy.

#include <map>
#include <mutex>
#include <string>

namespace vesk::dev_light::lane {

// Project id -> the short status text of that project's dev-light push.
// Each pusher sets its own project's text; the health file copies the whole
// table. A plain mutex: held only for one assignment or one copy.
class DevLightPushStatusTable {
 public:
  void set(std::string project_id, std::string status);
  // A copy, in ascending project id order.
  std::map<std::string, std::string> copy() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> by_project_;
};

}  // namespace vesk::dev_light::lane
