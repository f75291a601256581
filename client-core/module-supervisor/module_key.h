#pragma once
// The identity of one module assignment, shared by the supervisor's tables
// and the hooks that ride on its modules.

#include <compare>
#include <string>

#include "client-core/records/desired_module.h"

namespace vesk::module_supervisor {

// The module id and the project id of a desired entry, compared as exact
// bytes. Its text form, id "@" project, keys the status map.
struct ModuleKey {
  std::string module_id;
  std::string project_id;

  static ModuleKey of(const records::DesiredModule& module) { return {module.module_id, module.project_id}; }
  std::string text() const { return module_id + "@" + project_id; }
  friend auto operator<=>(const ModuleKey&, const ModuleKey&) = default;
  friend bool operator==(const ModuleKey&, const ModuleKey&) = default;
};

}  // namespace vesk::module_supervisor
