/*
 * Copies strerror's text into a string, since a later call may overwrite it.
 */
#include "base/error/errno_text.h"

#include <cstring>

namespace vesk {

std::string errno_text(int error_number) { return std::strerror(error_number); }

}  // namespace vesk
