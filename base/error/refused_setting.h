#pragma once
// An error's kind beside its code: a refused setting (a variable, an option
// or a place the start judged and refused) stays until someone changes it,
// where another failure may pass by itself. The process ends on the first
// with the usage status, which the service host does not restart, and on
// the second with the failure status, which it does. The refusal says so
// where it is made; context added on the way up keeps it in the cause.

#include "base/error/error.h"

namespace vesk {

struct RefusedSetting {};

// `error`, marked as a refused setting.
inline Error refused_setting(Error error) { return std::move(error).with_detail(RefusedSetting{}); }

// Whether `error` or any of its causes is a refused setting.
inline bool is_refused_setting(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->detail<RefusedSetting>() != nullptr) return true;
  }
  return false;
}

}  // namespace vesk
