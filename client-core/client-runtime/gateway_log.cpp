#include "client-core/client-runtime/gateway_log.h"

#include "client-core/client-runtime/client_runtime.h"
#include "client-core/run-journal/run_journal.h"

namespace vesk::client_runtime {
namespace {

// A runtime built without a share (as some tests build one) logs unbudgeted.
class Unbounded final : public log::LineBudget {
 public:
  bool take(std::size_t) override { return true; }
};

}  // namespace

std::string logged_id(std::string_view command_id) {
  return log::shown_peer_name(command_id, [](std::string_view id) { return "sha256 " + run_journal::id_key(id); });
}

log::LineBudget& gateway_log(const ClientRuntime& rt) {
  static Unbounded unbounded;
  return rt.gateway_log ? *rt.gateway_log : unbounded;
}

}  // namespace vesk::client_runtime
