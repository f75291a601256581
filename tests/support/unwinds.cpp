/*
 * Puts a counter in front of the unwinder's raise entry, then passes each exception on.
 */
#include "tests/support/unwinds.h"

#include <dlfcn.h>
#include <unwind.h>

#include <atomic>

namespace {
std::atomic<int> raised{0};
}  // namespace

extern "C" _Unwind_Reason_Code _Unwind_RaiseException(struct _Unwind_Exception* exception) {
  using Raise = _Unwind_Reason_Code (*)(struct _Unwind_Exception*);
  // RTLD_NEXT looks past this definition; an ordinary call by name would recurse.
  static const Raise raise = reinterpret_cast<Raise>(::dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
  raised.fetch_add(1);
  return raise(exception);
}

namespace vesk::testing {

int unwinds_raised() { return raised.load(); }

}  // namespace vesk::testing
