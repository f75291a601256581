#pragma once

#include <string>

namespace vesk::dev_light::base {

// The base the tests pin: a manifest hash and a commit of the right shapes.
inline const std::string kHash(64, 'a');
inline const std::string kCommit(40, 'c');

}  // namespace vesk::dev_light::base
