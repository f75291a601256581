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
//
// Everything in it is a peer's to size (the gateway's project ids, a
// server's answer quoted in a failure): the table keeps each project by its
// shown id (health::shown_project_id) and each text as shown
// (health::shown_status), cut as it is stored, so that nothing it holds, or
// copies into every health write and state report, is longer than what is
// shown. The methods take a project's id as the gateway sent it.
class DevLightPushStatusTable {
 public:
  // A push's outcome; nothing while the project's lane stands refused.
  void set(std::string_view project_id, std::string_view status);
  // A lane refused before it pushes: "[<shown project>] REJECTED: <reason>".
  void refuse(const std::string& project_id, std::string_view reason);
  // The lane is built again: its refusal, if it shows one, goes (a push's
  // outcome stays).
  void lift_refusal(const std::string& project_id);
  // The gateway's assignments as they stand: the refusal of a project that
  // is no longer among them goes with its assignment (a push's outcome
  // stays), so that withdrawn lanes never crowd a live one out of the share
  // that is shown.
  void keep_refusals_of(const std::set<std::string>& assigned_projects);
  // A copy by shown project id, in ascending order of those.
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
