/*
 * Keeps two collections in step under one mutex: every id in refused_ also has its refusal text in
 * by_project_. Writers cut ids and texts to their shown form before they take the lock, so the
 * lock covers only the map work. A refusal outranks push outcomes until it is lifted or its
 * project is no longer assigned; readers receive copies.
 */
#include "client-core/dev-light/lane/push_status.h"

#include "client-core/health/health_snapshot.h"

namespace vesk::dev_light::lane {

void DevLightPushStatusTable::set(std::string_view project_id, std::string_view status) {
  std::string project = health::shown_project_id(project_id);
  std::string shown = health::shown_status(status);
  std::lock_guard lock(mu_);
  // A push outcome that arrives while the refusal stands is dropped, not queued for later.
  if (refused_.contains(project)) return;
  by_project_.insert_or_assign(std::move(project), std::move(shown));
}

void DevLightPushStatusTable::refuse(const std::string& project_id, std::string_view reason) {
  std::string project = health::shown_project_id(project_id);
  std::string status = health::shown_status("[" + project + "] REJECTED: " + std::string(reason));
  std::lock_guard lock(mu_);
  refused_.insert(project);
  by_project_.insert_or_assign(std::move(project), std::move(status));
}

void DevLightPushStatusTable::lift_refusal(const std::string& project_id) {
  const std::string project = health::shown_project_id(project_id);
  std::lock_guard lock(mu_);
  if (refused_.erase(project) != 0) by_project_.erase(project);
}

void DevLightPushStatusTable::keep_refusals_of(const std::set<std::string>& assigned_projects) {
  std::set<std::string> assigned;
  // The keys were stored in shown form, so the assigned ids must be converted too, or a shortened
  // id would lose its refusal here.
  for (const std::string& project : assigned_projects) assigned.insert(health::shown_project_id(project));
  std::lock_guard lock(mu_);
  for (auto it = refused_.begin(); it != refused_.end();) {
    if (assigned.contains(*it)) {
      ++it;
      continue;
    }
    // The text goes first, while the iterator still points at its key.
    by_project_.erase(*it);
    it = refused_.erase(it);
  }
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
    // at() cannot throw here, because refused_ and by_project_ change together under the lock.
    // With 2 refused projects, 5 others and a limit of 3, both refusals and one other are shown,
    // and not_shown is 4.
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
