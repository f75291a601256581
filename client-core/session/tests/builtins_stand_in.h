#pragma once
// STAND-IN for the built-in commands (see builtins_stand_in.cpp): what they
// were asked and what they answer. Delete with that file.

#include <string>
#include <vector>

#include "client-core/session/admission.h"

namespace vesk::session::testing {

struct BuiltinCall {
  std::string command_id;
  std::string_view kind;
  std::string capability_token;  // module.reconcile only
};

struct BuiltinStandIn {
  handlers::HandlerOutput output = handlers::Completed{json::Value(nullptr)};
  std::vector<BuiltinCall> calls;
};

BuiltinStandIn& builtin_stand_in();

}  // namespace vesk::session::testing
