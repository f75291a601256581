#pragma once
// Building request URLs from outside values, and showing URLs safely.

#include <string>
#include <string_view>

namespace vesk::http {

// Percent-encodes `value` for use as one path segment: every byte except
// the unreserved characters (A-Z a-z 0-9 - . _ ~) becomes %XX, so ordinary
// ids come out unchanged while "/", "?", "#" and "%" can never change which
// resource an authenticated request reaches. The segments "." and ".." are
// encoded whole ("%2E", "%2E%2E"), since a URL normaliser would remove them.
std::string encode_path_segment(std::string_view value);

// Percent-encodes `value` for use as a query value (same set as above; a
// space becomes %20).
std::string encode_query_value(std::string_view value);

// `url` with any user information (user name, password) replaced by "***",
// for error texts and log lines. The text is read as the HTTP library reads
// it, also where it guesses a missing scheme ("user:pw@host/x") or accepts
// one slash ("http:/user:pw@host"). Text the library cannot read loses
// everything up to its last "@"; text without one is returned as is.
std::string redact_url(std::string_view url);

// `url` without any trailing "/" characters, however many there are.
std::string_view trim_trailing_slashes(std::string_view url);

}  // namespace vesk::http
