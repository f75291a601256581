/*
 * Gives the canonical text by handing the value to the compact JSON writer, and separately judges
 * whether a value is fit for signing. The two are independent: canonical_json also writes values
 * the check refuses, so a caller that needs the guarantee must run check_canonical_safe first. The
 * check extends the path text as it descends and stops at the first error.
 */
#include "pdp-verify/canonical/canonical.h"

#include "json/core/writer.h"

namespace vesk::pdp_verify {
namespace {

// 2^53 - 1: the largest integer every JSON peer holds exactly as a double.
constexpr std::uint64_t kMaxSafe = 9007199254740991ULL;

Error unsafe(std::string text) { return Error(CanonicalErrc::Unsafe, std::move(text)); }

}  // namespace

std::string canonical_json(const json::Value& v) { return json::write_compact(v); }

void write_json_string(std::string_view s, std::string& out) { json::write_string(s, out); }

// Recursion passes a longer path to each child: from "p", element 2 is checked as "p[2]" and
// member x as "p.x".
Result<void> check_canonical_safe(const json::Value& v, std::string_view path) {
  switch (v.kind()) {
    case json::Kind::Null:
    case json::Kind::Bool:
    case json::Kind::String:
      return ok();
    case json::Kind::UInt:
      // The limit itself passes: 9007199254740991 is accepted and 9007199254740992 refused.
      if (v.as_uint() > kMaxSafe) {
        return unsafe("integer out of JS-safe range at " + std::string(path) + " (canonical-unsafe)");
      }
      return ok();
    case json::Kind::NegInt:
      // The magnitude of a negative i64 as unsigned, without overflow at INT64_MIN.
      if (0 - static_cast<std::uint64_t>(v.as_neg_int()) > kMaxSafe) {
        return unsafe("integer out of JS-safe range at " + std::string(path) + " (canonical-unsafe)");
      }
      return ok();
    case json::Kind::Double:
      // Refused by kind, not by value, so 1.0 fails as well.
      return unsafe("non-integer number at " + std::string(path) + " (canonical-unsafe)");
    case json::Kind::Array: {
      const json::Array& a = v.as_array();
      for (std::size_t i = 0; i < a.size(); ++i) {
        VESK_TRY(check_canonical_safe(a[i], std::string(path) + "[" + std::to_string(i) + "]"));
      }
      return ok();
    }
    case json::Kind::Object:
      for (const json::Member* m : v.as_object().sorted()) {
        // A name is checked before its value is entered. Bytes from 0x80 up occur in UTF-8 only
        // for non-ASCII characters; string values may hold them.
        for (const char c : m->name) {
          if (static_cast<unsigned char>(c) >= 0x80) {
            return unsafe("non-ASCII key '" + m->name + "' at " + std::string(path) + " (canonical-unsafe)");
          }
        }
        VESK_TRY(check_canonical_safe(m->value, std::string(path) + "." + m->name));
      }
      return ok();
  }
  return ok();
}

}  // namespace vesk::pdp_verify
