/*
 * Turns an errno value into the drive's Os error.
 */
#include "client-core/project-drive/errors.h"

#include <system_error>

namespace vesk::project_drive {

Error os_error(int err) {
  // On POSIX, the system category lets this code compare equal to std::errc conditions.
  const std::error_code code(err, std::system_category());
  return Error(ProjectDriveErrc::Os, code.message() + " (os error " + std::to_string(err) + ")").with_detail(code);
}

}  // namespace vesk::project_drive
