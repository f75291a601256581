/*
 * Parses the module-set reply using the member list its json_describe declares.
 */
#include "client-core/records/module_set_response.h"

namespace vesk::records {

Result<ModuleSetResponse> read_module_set_response(std::string_view body) {
  return json::read_text<ModuleSetResponse>(body);
}

}  // namespace vesk::records
