#pragma once
// Turns one snapshot into one readiness report. Pure: every time and age was
// fixed when the snapshot was collected.

#include <string>
#include <string_view>

#include "host-agent/doctor-readiness/report.h"
#include "host-agent/doctor-readiness/snapshot.h"

namespace vesk::doctor {

ReadinessReport diagnose(const DoctorSnapshot& s);

// Kill switch off, a usable token, some capability, an active project and
// every desired module running.
bool is_enabled(const DoctorSnapshot& s);

// Whether the URL's host is this computer: localhost (or a name ending in
// ".localhost"), an IPv4 address in 127.0.0.0/8 or 0.0.0.0, or ::1 or ::.
bool is_loopback_url(std::string_view url);

// The host of a URL text, ASCII lower-cased: after the first "//", before
// the first "/", "?" or "#", after the last "@"; inside brackets, or before a
// single ":" (two or more colons keep the whole part, a bare IPv6 address).
std::string url_host(std::string_view url);

}  // namespace vesk::doctor
