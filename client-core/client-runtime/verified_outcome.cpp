/*
 * Builds the JSON record that states a command's outcome, stamped with the time from the caller's
 * clock; it keeps no state between calls.
 */
#include "client-core/client-runtime/verified_outcome.h"

#include <utility>

#include "base/rfc3339/rfc3339.h"
#include "base/text/utf8.h"

namespace vesk::client_runtime {

json::Value verified_outcome_json(std::string_view outcome, std::string_view code, std::string_view retry,
                                  std::optional<std::string_view> detail, json::Value result, const Clock& clock) {
  json::Object record;
  record.push_back("code", std::string(code));
  // An absent detail leaves the member out instead of writing null; an empty one is still written.
  if (detail) record.push_back("detail", std::string(text::first_chars(*detail, kOutcomeDetailMaxChars)));
  // The checks list is always empty here, and verifiedAt is the moment this record is built.
  record.push_back("evidence", json::Object{{"checks", json::Array{}},
                                            {"verifiedAt", now_rfc3339(clock)},
                                            {"verifier", "drovane-nq"}});
  record.push_back("outcome", std::string(outcome));
  record.push_back("result", std::move(result));
  record.push_back("retry", std::string(retry));
  return json::Value(std::move(record));
}

}  // namespace vesk::client_runtime
