#pragma once

#include <string>

namespace vesk {

// The C library's text for an errno value ("No such file or directory"):
// what a failed system call adds to the error made of it.
std::string errno_text(int error_number);

}  // namespace vesk
