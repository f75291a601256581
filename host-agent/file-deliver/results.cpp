/*
 * Builds the JSON and the handler output that end a delivery, for a refusal or for a success. Both
 * kinds take their evidence block from one helper, which reads the time from the caller's clock
 * when the result is built, so a fixed clock gives a fixed text. Everything here is formatting:
 * the caller decides the outcome and passes it in.
 */
#include "host-agent/file-deliver/results.h"

#include <chrono>
#include <utility>

#include "base/rfc3339/rfc3339.h"
#include "base/text/ascii.h"

namespace vesk::file_deliver {
namespace {

std::string verified_at(const Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  return format_rfc3339_ms(ms);
}

json::Value evidence(json::Array checks, const Clock& clock) {
  // Keys are listed in the sorted order the header promises, so a new key belongs at its sorted
  // place, here and in the objects below.
  return json::Object{{"checks", json::Value(std::move(checks))},
                      {"verifiedAt", json::Value(verified_at(clock))},
                      {"verifier", json::Value(std::string(kVerifier))}};
}

json::Value passed(std::string_view name) {
  return json::Object{{"name", json::Value(std::string(name))}, {"status", json::Value(std::string("passed"))}};
}

}  // namespace

std::string_view retry_word(Retry retry) { return retry == Retry::Safe ? "safe" : "after_fix"; }

handlers::HandlerOutput rejected_result(std::string_view code, Retry retry, std::string detail, const Clock& clock) {
  json::Value result = json::Object{{"code", json::Value(std::string(code))},
                                    {"evidence", evidence({}, clock)},
                                    {"outcome", json::Value(std::string("rejected"))},
                                    {"retry", json::Value(std::string(retry_word(retry)))}};
  // The detail travels beside the JSON as the failure's message; the JSON itself carries just the
  // code and the advice.
  return handlers::Rejected{std::move(detail), std::move(result)};
}

handlers::HandlerOutput rejected_result_owned(std::string_view code, Retry retry, std::string_view detail,
                                              const Clock& clock) {
  return rejected_result(code, retry, std::string(detail), clock);
}

json::Value success_result(const DeliveredFile& file, Disposition disposition, const Clock& clock) {
  json::Value result = json::Object{
      {"deliveryId", json::Value(std::string(file.delivery_id))},
      {"disposition", json::Value(std::string(disposition == Disposition::Written ? "written" : "already_present"))},
      {"relativePath", json::Value(std::string(file.relative_path))},
      {"rootId", json::Value(std::string(file.root_id))},
      {"sha256", json::Value(text::ascii_lower(file.sha256))},
      {"sizeBytes", json::Value(file.size_bytes)}};
  // These checks are stated, not run. Call this only once size, digest and commit have been
  // settled by the write.
  json::Array checks{passed("sizeBytes"), passed("sha256"), passed("content-addressed-commit")};
  return json::Object{{"code", json::Value(std::string("file.deliver.verified"))},
                      {"evidence", evidence(std::move(checks), clock)},
                      {"outcome", json::Value(std::string("confirmed"))},
                      {"result", std::move(result)},
                      {"retry", json::Value(std::string("none"))}};
}

}  // namespace vesk::file_deliver
