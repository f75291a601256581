/*
 * Turns failures into errors that pair a CoreErrc with a fixed text and, for most of them, the
 * caller's detail. The wait asked for by a rate limit has no field of its own: rate_limited writes
 * it into the message and retry_after parses it out again, so those two must agree on the format
 * to the character.
 */
#include "client-core/transport/core_error.h"

#include <charconv>

namespace vesk::transport::core_error {
namespace {

// Shared by the writer and the reader, so they cannot drift apart here; the "Some(" and ")" around
// the number are spelled out in both and have to change together.
constexpr std::string_view kRateLimitedPrefix = "rate limited by gateway (429), retry_after=";

Error make(CoreErrc code, std::string_view prefix, std::string_view text) {
  std::string message(prefix);
  message += text;
  return Error(code, std::move(message));
}

}  // namespace

Error network(std::string_view client_text) { return make(CoreErrc::Network, "network error: ", client_text); }
// Only the message is carried over; the client error's own code and causes are not attached to the
// new error.
Error network(const Error& client_error) { return network(client_error.message()); }
Error io(std::string_view system_text) { return make(CoreErrc::Io, "io error: ", system_text); }
Error json(std::string_view json_text) { return make(CoreErrc::Json, "json error: ", json_text); }
Error json(const Error& json_error) { return json(json_error.message()); }
Error auth_expired() { return Error(CoreErrc::AuthExpired, "gateway auth expired (401)"); }
Error device_revoked(std::string_view text) {
  return make(CoreErrc::DeviceRevoked, "device revoked \u2014 re-pair required: ", text);
}

// A delay of 30 ends the message in "retry_after=Some(30)s" and no delay in "retry_after=Nones",
// since the "s" is appended either way.
Error rate_limited(std::optional<std::uint64_t> retry_after_seconds) {
  std::string message(kRateLimitedPrefix);
  message += retry_after_seconds ? "Some(" + std::to_string(*retry_after_seconds) + ")" : std::string("None");
  message += 's';
  return Error(CoreErrc::RateLimited, std::move(message));
}

Error manifest_rejected(std::string_view text) { return make(CoreErrc::ManifestRejected, "manifest rejected: ", text); }
Error module_artifact_not_found(std::string_view text) {
  return make(CoreErrc::ModuleArtifactNotFound, "module artifact not found (404): ", text);
}
Error inspect_kind_not_declared(std::string_view kind) {
  return Error(CoreErrc::InspectKindNotDeclared,
               "inspect kind " + std::string(kind) + " not in binary's inspect_capabilities[]");
}
Error feature_disabled(std::string_view feature, std::string_view kind) {
  return Error(CoreErrc::FeatureDisabled,
               "feature " + std::string(feature) + " disabled for kind " + std::string(kind));
}
Error payload_validation(std::string_view kind, std::string_view message) {
  return Error(CoreErrc::PayloadValidation,
               "payload validation failed for kind=" + std::string(kind) + ": " + std::string(message));
}
Error handler(const Error& error) { return make(CoreErrc::Handler, "handler error: ", error.message()); }
Error unknown(std::string_view text) { return make(CoreErrc::Unknown, "unknown error: ", text); }

// The outermost error must already be RateLimited, or the causes are not searched at all. From
// there the first error in the chain with both the code and the prefix decides the result, even
// when it holds no delay.
std::optional<std::uint64_t> retry_after(const Error& error) {
  if (!error.is(CoreErrc::RateLimited)) return std::nullopt;
  // The delay lives only in the display text (context added on the way up
  // keeps it in a cause); read it back from there.
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    std::string_view text = e->message();
    if (!e->is(CoreErrc::RateLimited) || !text.starts_with(kRateLimitedPrefix)) continue;
    text.remove_prefix(kRateLimitedPrefix.size());
    // The "None" form stops here.
    if (!text.starts_with("Some(")) return std::nullopt;
    text.remove_prefix(5);
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // For "30)s" the parse stops at ")" and gives 30. No digits, a number past 64 bits or another
    // character after the digits gives no delay; the end of the text is tested before `*end` is
    // read.
    if (ec != std::errc() || end == text.data() || end == text.data() + text.size() || *end != ')') {
      return std::nullopt;
    }
    return seconds;
  }
  return std::nullopt;
}

}  // namespace vesk::transport::core_error
