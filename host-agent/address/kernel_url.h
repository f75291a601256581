#pragma once
// The kernel's base address, derived from the gateway's when not given.

#include <optional>
#include <string>
#include <string_view>

#include "client-core/http/url.h"

namespace vesk::address {

// The given kernel address trimmed of surrounding Unicode white space when
// that leaves text; otherwise the gateway address reduced to its origin
// (scheme, user information, host, port; no path, query, fragment or
// trailing "/"), except that a gateway on this computer (localhost, ::1 or an
// IPv4 address in 127/8) or an address that does not parse gives
// "http://127.0.0.1:3002". The gateway address is read as browsers read
// one: C0 controls and spaces around it and tabs and newlines in it are
// dropped, and a host of an http(s) address that ends in a number is an IPv4
// address in any of its forms, a final dot included ("127.0.0.1.").
// Pure; never fails.
std::string resolve_kernel_base_url(const std::optional<std::string>& kernel_base_url, std::string_view gateway_url);

// A gateway on this computer, judged on the host as the URL parser renders
// it: "localhost", "[::1]", "::1" and a real IPv4 address in 127/8. A name
// such as "127.example.com" is not loopback.
using http::is_loopback_host;

}  // namespace vesk::address
