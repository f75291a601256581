/*
 * Turns a handler's output into a short prefix and its text, through a visitor with one overload
 * per alternative. An alternative without a matching overload stops the build at std::visit.
 * Completed carries a JSON result where the others carry a message or an error, so it is written
 * out compactly.
 */
#pragma once
// One line per handler outcome, so tables of cases can compare texts.

#include <string>
#include <variant>

#include "client-core/handlers/handler.h"
#include "json/core/writer.h"

namespace vesk::file_ops::testing {

inline std::string describe(const handlers::HandlerOutput& out) {
  struct Visitor {
    std::string operator()(const handlers::Completed& c) const { return "completed: " + json::write_compact(c.result); }
    std::string operator()(const handlers::Failed& f) const { return "retryable: " + f.message; }
    std::string operator()(const handlers::Invalid& i) const { return "invalid: " + i.message; }
    std::string operator()(const handlers::Denied& d) const { return "refused: " + d.message; }
    std::string operator()(const handlers::Rejected& r) const { return "rejected: " + r.message; }
    std::string operator()(const handlers::CoreFailure& c) const { return "core: " + c.error.message(); }
  };
  return std::visit(Visitor{}, out);
}

}  // namespace vesk::file_ops::testing
