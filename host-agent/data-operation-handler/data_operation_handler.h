#pragma once
// The handler of data.query and data.mutate. A command names a catalog, its
// version, one of its operations, the parameters and, for a write, an
// idempotency key. The handler checks the command against the catalogs of
// the last connect, routes it to the one running signed module that
// implements the operation, with a deadline, and reports the module's
// outcome in one fixed shape: {code, detail?, outcome, result, retry}, with
// "uncertain" and retry "danger_duplicate" whenever a write may have
// happened without an answer. It decides nothing about the data itself.
//
// One handler object serves both kinds; both registrations share the
// catalog table (replaced by every connect) and the supervisor slot (filled
// when the client runtime starts the module supervisor).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client-core/command/command.h"
#include "client-core/handlers/handler.h"
#include "client-core/session/state.h"
#include "json/core/record.h"
#include "json/core/value.h"

namespace vesk {
class Clock;
}

namespace vesk::data_operation_handler {

// A command's payload. Unknown keys are ignored.
struct OperationPayload {
  std::string catalog_id;
  std::string catalog_version;
  std::string operation;
  json::Object params;                          // sent to the module unchanged
  std::optional<std::string> idempotency_key;  // null or absent: none
  std::uint64_t timeout_ms = 15000;
};

// The record keeps the name its reading errors have always shown.
inline auto json_describe(json::Of<OperationPayload>) {
  using R = OperationPayload;
  return json::record<R>("PayloadOperazione", json::required("catalogId", &R::catalog_id),
                         json::required("catalogVersion", &R::catalog_version),
                         json::required("operation", &R::operation), json::optional("params", &R::params),
                         json::optional("idempotencyKey", &R::idempotency_key),
                         json::optional("timeoutMs", &R::timeout_ms))
      .objects_only();
}

// What build_outcome makes the result JSON from.
struct OutcomeFields {
  std::string code;
  std::optional<std::string> detail;
  std::string outcome;  // "confirmed", "rejected" or "uncertain"
  std::string retry;    // "none", "after_fix" or "danger_duplicate"
  std::string result_outcome;
  // Its members (all but one called "outcome") follow "outcome" in
  // "result" when it is an object; any other value is dropped.
  std::optional<json::Value> result;
};

// {"code", "detail" (when given), "outcome", "result", "retry"}, keys in
// this (sorted) order.
json::Value build_outcome(OutcomeFields fields);

// A refusal before routing: outcome "rejected", retry "after_fix", result
// {"outcome":"denied"}; posted as a completed command.
handlers::HandlerOutput deny_outcome(std::string code, std::string detail);

// The stores both registrations share.
struct DataOperationStores {
  std::shared_ptr<session::SharedCatalogTable> catalogs;
  std::shared_ptr<session::SupervisorSlot> supervisor;
};

// One command, start to end. Every outcome is a completed command carrying
// the result JSON, except an unreadable payload and a data.mutate without
// idempotency key, which are invalid (terminal). The deadline is the
// clock's wall time plus "timeoutMs" (saturating), so routing's own cap on
// the wait applies to any timeout.
boost::asio::awaitable<handlers::HandlerOutput> run(DataOperationStores stores, const Clock& clock,
                                                    const command::DeviceCommand& command);

class DataOperationHandler final : public handlers::CommandHandler {
 public:
  // `clock` must outlive the handler.
  DataOperationHandler(DataOperationStores stores, const Clock& clock);

  boost::asio::awaitable<handlers::HandlerOutput> handle(const command::DeviceCommand& command,
                                                         handlers::Dispatch) override;

 private:
  DataOperationStores stores_;
  const Clock& clock_;
};

}  // namespace vesk::data_operation_handler
