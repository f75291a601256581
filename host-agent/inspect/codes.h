#pragma once
// The public codes of inspection failures, under the name the handlers use.

#include "client-core/inspection-policy/public_codes.h"

namespace vesk::inspect {

using inspection_policy::public_deny_code;

}  // namespace vesk::inspect
