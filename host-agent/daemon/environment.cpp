/*
 * Copies the start's variables through a lookup into a map once and answers from that copy, so
 * later changes to the environment go unseen.
 */
#include "host-agent/daemon/environment.h"

#include "base/text/utf8.h"

namespace vesk::daemon {

std::optional<std::string> Environment::raw(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Environment::text(std::string_view name) const {
  auto value = raw(name);
  // Invalid UTF-8 looks unset here; raw still returns it.
  if (value && !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

bool Environment::flag(std::string_view name) const { return raw(name) == std::optional<std::string>("1"); }

Environment read_environment(const RawLookup& lookup) {
  std::map<std::string, std::string, std::less<>> values;
  for (const VariableRow& row : kVariables) {
    if (row.read_by != ReadBy::Start) continue;
    const std::string name(row.name);
    // Unset variables get no entry, while an empty value does, which keeps the two apart.
    if (auto value = lookup(name)) values.emplace(name, std::move(*value));
  }
  return Environment(std::move(values));
}

}  // namespace vesk::daemon
