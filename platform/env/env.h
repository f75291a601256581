#pragma once
// The process environment. Reading is safe from any thread; removal must
// happen before other threads exist (the process entry does it first thing).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"

namespace vesk::platform::env {

// The variables that name a proxy for outgoing connections, in the order
// they are looked at (the first set and not blank is the one reported), and
// those that name where no proxy is used.
inline constexpr std::array<std::string_view, 6> kProxyVariableNames = {
    "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy"};
inline constexpr std::array<std::string_view, 2> kNoProxyVariableNames = {"NO_PROXY", "no_proxy"};

enum class EnvErrc { Remove };
constexpr std::string_view error_domain(EnvErrc) { return "platform::env"; }

// The raw value of `name`; empty optional when unset. An empty value is set.
std::optional<std::string> get(const std::string& name);

// The value of `name` when it is set and valid UTF-8; otherwise empty.
std::optional<std::string> get_unicode(const std::string& name);

// Every entry of the process environment as "NAME=value", in its order: the
// environment a child inherits, for callers that start one with changes.
std::vector<std::string> entries();

// Removes `name` from the process environment so no child inherits it, and
// overwrites its value where the process's original environment block holds
// it, so /proc/<pid>/environ no longer shows it either. A name that is not
// set is removed without complaint. The error names the variable and the
// cause (an empty name or one holding "=", or the block's bounds unreadable
// while the name is set).
Result<void> remove(const std::string& name);

}  // namespace vesk::platform::env
