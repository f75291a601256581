#pragma once

#include <regex>
#include <string>

namespace vesk::testing {

// A reader's message without its " at line L column C" tail.
inline std::string without_position(std::string message) {
  static const std::regex tail(" at line [0-9]+ column [0-9]+$");
  return std::regex_replace(message, tail, "");
}

}  // namespace vesk::testing
