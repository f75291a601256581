#pragma once
// The dev-light push status of each project, which the lanes set and the
// health file and the state report copy.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace vesk::dev_light::lane {

// Project id -> the short status text of that project's dev-light push.
// Each pusher sets its own project's text; the health file copies the whole
// table. A lane refused before it can push (for its way, for an overlap, by
// the lane factory) shows the refusal in its project's place, so that the
// last push's text never stands for a lane that no longer pushes; once the
// lane is built again the refusal goes. A plain mutex: held only for one
// assignment or one copy.
class DevLightPushStatusTable {
 public:
  // A push's outcome.
  void set(std::string project_id, std::string status);
  // A lane refused before it pushes: "[<project>] REJECTED: <reason>".
  void refuse(const std::string& project_id, std::string_view reason);
  // The lane is built again: its refusal, if it shows one, goes (a push's
  // outcome stays).
  void lift_refusal(const std::string& project_id);
  // A copy, in ascending project id order.
  std::map<std::string, std::string> copy() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> by_project_;
  std::set<std::string> refused_;  // the projects whose text is a refusal
};

}  // namespace vesk::dev_light::lane
