#pragma once
// The errors of starting outside programs, apart from the spawn layer
// (process.h): the steps it is built on (what a start leaves, the start
// slots, the program's judge) give them too.

#include <string_view>

namespace vesk::platform::process {

// Confine: the kernel or a step of a confined start refused, nothing ran.
// Exposed: a confined program (or what loads it) could be changed by
// someone other than root, nothing ran. Identity: no such user to run as.
// ProcessBound: a confined program's user held more processes than its
// start allows, nothing ran.
enum class ProcessErrc { Spawn, Pipe, Wait, Io, Confine, Exposed, Identity, ProcessBound };
constexpr std::string_view error_domain(ProcessErrc) { return "platform::process"; }

}  // namespace vesk::platform::process
