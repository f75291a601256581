#pragma once
// Errors of the project drive's local side. Callers log the text and treat
// every failure of one file alike (it is tried again at a later pass); the
// kinds only say what sort of refusal it was.

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace vesk::project_drive {

enum class ProjectDriveErrc {
  PermissionDenied,  // the file is not plainly inside its watch root
  InvalidInput,      // its name, type or size rules it out
  Interrupted,       // it changed while it was being read
  Os,                // the operating system refused; the std::error_code is the detail
  Malformed,         // a watch state file that does not read as one
};
constexpr std::string_view error_domain(ProjectDriveErrc) { return "project_drive"; }

// The system's own text for `err` with its number, e.g. "No such file or
// directory (os error 2)"; the error carries std::error_code(err) as detail.
Error os_error(int err);

}  // namespace vesk::project_drive
