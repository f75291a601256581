#pragma once

#include <string>
#include <string_view>

#include "client-core/module-protocol/module_to_host.h"
#include "tests/support/without_position.h"

namespace vesk::module_protocol {

// What reading one module line refused, without the reader's position; "<ok>"
// when it was read.
inline std::string error_of(std::string_view line) {
  auto r = read_module_to_host(line);
  return r.ok() ? "<ok>" : vesk::testing::without_position(r.error().message());
}

}  // namespace vesk::module_protocol
