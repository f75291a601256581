#pragma once
// The dev-light push status of each project, which the lanes set and the
// health file and the state report copy.

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace vesk::dev_light::lane {

// Project id -> the short status text of that project's dev-light push.
// Each pusher sets its own project's text; the health file copies a bounded
// share of the table. A lane refused before it can push (for its way, for an
// overlap, by the lane factory, for an assignment without a usable root)
// shows the refusal in its project's place, so that the last push's text
// never stands for a lane that no longer pushes: a push that was under way
// when the refusal came and ends after it leaves the refusal standing. Once
// the lane is built again the refusal goes. A plain mutex: held only for one
// assignment or one copy.
class DevLightPushStatusTable {
 public:
  // A push's outcome; nothing while the project's lane stands refused.
  void set(std::string project_id, std::string status);
  // A lane refused before it pushes: "[<project>] REJECTED: <reason>".
  void refuse(const std::string& project_id, std::string_view reason);
  // The lane is built again: its refusal, if it shows one, goes (a push's
  // outcome stays).
  void lift_refusal(const std::string& project_id);
  // A copy, in ascending project id order.
  std::map<std::string, std::string> copy() const;

  // At most `most` of the projects' texts, the refused ones first (so that a
  // reader looking for what is wrong finds it), each group in project id
  // order, and how many were left out. The gateway decides how many lanes
  // there are; whoever shows the table shows this share of it.
  struct Shown {
    std::map<std::string, std::string> by_project;
    std::size_t not_shown = 0;
  };
  Shown shown(std::size_t most) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> by_project_;
  std::set<std::string> refused_;  // the projects whose text is a refusal
};

}  // namespace vesk::dev_light::lane
