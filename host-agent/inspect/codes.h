#pragma once
// The inspection commands' failures under their public codes. A failure's
// text starts with its code, alone or followed by ": " and a detail that only
// the gateway gets; the audit line keeps the code (handlers::Failed::code).

#include <string>
#include <string_view>
#include <utility>

namespace vesk::inspect {

// A failure whose text is its code alone ("path-not-allowed").
template <typename Output>
Output coded(std::string_view code) {
  return Output{std::string(code), std::string(code)};
}

// A failure whose text is its code, ": " and `detail` ("exec-timed-out: cap=5000ms").
template <typename Output>
Output coded(std::string_view code, std::string_view detail) {
  std::string message(code);
  message += ": ";
  message += detail;
  return Output{std::move(message), std::string(code)};
}

}  // namespace vesk::inspect
