#include "client-core/dev-light/lane/push_status.h"

namespace vesk::dev_light::lane {

void DevLightPushStatusTable::set(std::string project_id, std::string status) {
  std::lock_guard lock(mu_);
  if (refused_.contains(project_id)) return;
  by_project_.insert_or_assign(std::move(project_id), std::move(status));
}

void DevLightPushStatusTable::refuse(const std::string& project_id, std::string_view reason) {
  std::string status = "[" + project_id + "] REJECTED: " + std::string(reason);
  std::lock_guard lock(mu_);
  refused_.insert(project_id);
  by_project_.insert_or_assign(project_id, std::move(status));
}

void DevLightPushStatusTable::lift_refusal(const std::string& project_id) {
  std::lock_guard lock(mu_);
  if (refused_.erase(project_id) != 0) by_project_.erase(project_id);
}

std::map<std::string, std::string> DevLightPushStatusTable::copy() const {
  std::lock_guard lock(mu_);
  return by_project_;
}

DevLightPushStatusTable::Shown DevLightPushStatusTable::shown(std::size_t most) const {
  Shown out;
  std::lock_guard lock(mu_);
  for (const std::string& project : refused_) {
    if (out.by_project.size() == most) break;
    out.by_project.emplace(project, by_project_.at(project));
  }
  for (const auto& [project, status] : by_project_) {
    if (out.by_project.size() == most) break;
    if (!refused_.contains(project)) out.by_project.emplace(project, status);
  }
  out.not_shown = by_project_.size() - out.by_project.size();
  return out;
}

}  // namespace vesk::dev_light::lane
