#include "client-core/records/desired_module.h"

namespace vesk::records {

Result<std::vector<DesiredModule>> read_desired_module(std::string_view text) {
  return json::read_text<std::vector<DesiredModule>>(text);
}

}  // namespace vesk::records
