#pragma once

#include <string>
#include <vector>

#include "client-core/dev-light/snapshot/snapshot.h"

namespace vesk::dev_light::snapshot {

// The paths of the files a walk listed, in its order.
inline std::vector<std::string> paths_of(const WorkspaceSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& f : s.files) out.push_back(f.path);
  return out;
}

}  // namespace vesk::dev_light::snapshot
