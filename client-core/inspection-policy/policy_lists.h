#pragma once
// The reading rules of the inspection policy: one-text-or-many lists, %NAME%
// expansion of allowed folders, the deny patterns too generic to be safe, and
// the "inspection" section as a whole.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "client-core/inspection-policy/inspection_policy.h"

namespace vesk::json {
class Value;
}

namespace vesk::inspection_policy {

// Looks an environment variable up; empty when it is undefined or its value is
// not valid UTF-8 text.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment, as EnvLookup.
std::optional<std::string> process_env(const std::string& name);

// The single-text form of a list: split at every comma, each piece trimmed of
// Unicode white space, empty pieces dropped ("ipconfig, ping ,," gives two).
std::vector<std::string> split_list_text(std::string_view text);

// A list written as an array of texts (kept exactly, in order) or as one text
// (split as above). Anything else fails with "data did not match any variant
// of untagged enum OneOrMany".
Result<std::vector<std::string>> read_one_or_many(const json::Value& v);

// Expands %NAME% references in one allowed folder; "%%" writes one "%", a lone
// "%" stays, a value is not scanned again. Empty when the entry names an
// undefined variable: the entry is dropped (and a warning logged) rather than
// expanded to nothing, which would widen the allow-list.
std::optional<std::string> expand_allowed_path(std::string_view entry, const EnvLookup& env);

// Expands every entry, dropping those that name an undefined variable.
std::vector<std::string> expand_allowed_paths(const std::vector<std::string>& entries,
                                              const EnvLookup& env);

// The deny patterns that, trimmed, are 1 to 5 ASCII letters: matched as
// substrings they also refuse legitimate arguments ("push" refuses
// "Array.prototype.push"). Entries as written, in list order.
std::vector<std::string> generic_deny_patterns(const std::vector<std::string>& patterns);

// Reads the "inspection" section: an object (unknown keys ignored, a key given
// twice refused, "max_inspection_per_minute" another name of max_per_minute)
// or an array of the values in declaration order. Missing keys take their
// defaults; allowed_paths entries are expanded with `env`. The error detail is
// for tests only: the loader reports one fixed reason whatever it says.
Result<InspectionPolicy> read_inspection_section(const json::Value& section, const EnvLookup& env);

}  // namespace vesk::inspection_policy
