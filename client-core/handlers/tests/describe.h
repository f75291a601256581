#pragma once
// One line per handler outcome, so tables of cases can compare texts.

#include <string>
#include <variant>

#include "client-core/handlers/handler.h"
#include "json/core/writer.h"

namespace vesk::handlers::testing {

namespace detail {

// `rejected` renders the one outcome the two forms write differently.
template <typename Rejected>
std::string describe_with(const HandlerOutput& out, Rejected rejected) {
  struct Visitor {
    Rejected& rejected;
    std::string operator()(const Completed& c) const { return "completed: " + json::write_compact(c.result); }
    std::string operator()(const Failed& f) const { return "retryable: " + f.message; }
    std::string operator()(const Invalid& i) const { return "invalid: " + i.message; }
    std::string operator()(const Denied& d) const { return "refused: " + d.message; }
    std::string operator()(const handlers::Rejected& r) const { return rejected(r); }
    std::string operator()(const CoreFailure& c) const { return "core: " + c.error.message(); }
  };
  return std::visit(Visitor{rejected}, out);
}

}  // namespace detail

inline std::string describe(const HandlerOutput& out) {
  return detail::describe_with(out, [](const Rejected& r) { return "rejected: " + r.message; });
}

// The same, with a coded refusal written as its result's code and retry
// word: "<code> <retry>: <message>".
inline std::string describe_coded(const HandlerOutput& out) {
  return detail::describe_with(out, [](const Rejected& r) {
    const json::Value* code = r.result.find("code");
    const json::Value* retry = r.result.find("retry");
    return (code ? code->as_string() : std::string("?")) + " " + (retry ? retry->as_string() : std::string("?")) +
           ": " + r.message;
  });
}

}  // namespace vesk::handlers::testing
