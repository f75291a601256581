/*
 * Builds errors of the "core" domain with their kind put before the text: "disk full" becomes "io
 * error: disk full".
 */
#pragma once
// TEMPORARY until the transport's CoreError lands.
#include "base/error/error.h"
namespace vesk::health {
enum class ShimCoreErrc { Io, Unknown };
constexpr std::string_view error_domain(ShimCoreErrc) { return "core"; }
inline Error core_io_error(std::string text) { return Error(ShimCoreErrc::Io, "io error: " + text); }
inline Error core_unknown_error(std::string text) { return Error(ShimCoreErrc::Unknown, "unknown error: " + text); }
}
