// STAND-IN for the built-in commands while their own source is not in this
// branch: the admission tests only need to see that process_one hands the
// two kinds over and reports what comes back. Delete this file once the
// built-in commands are merged (their definitions replace these).

#include "client-core/session/tests/builtins_stand_in.h"

namespace vesk::session {

namespace testing {
BuiltinStandIn& builtin_stand_in() {
  static BuiltinStandIn stand_in;
  return stand_in;
}
}  // namespace testing

boost::asio::awaitable<handlers::HandlerOutput> operator_session_set(ClientRuntime&,
                                                                    const command::DeviceCommand& command) {
  auto& s = testing::builtin_stand_in();
  s.calls.push_back({command.id, command::wire_name(command.kind), ""});
  co_return s.output;
}

boost::asio::awaitable<handlers::HandlerOutput> module_reconcile(ClientRuntime&, const command::DeviceCommand& command,
                                                                std::string capability_token) {
  auto& s = testing::builtin_stand_in();
  s.calls.push_back({command.id, command::wire_name(command.kind), std::move(capability_token)});
  co_return s.output;
}

}  // namespace vesk::session
