#pragma once
// UTF-8 text as it arrives from files, peers and the environment. Validity is
// the strict form: no overlong encodings, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::text {

// Length in bytes (1 to 4) of the well-formed UTF-8 sequence at the start of
// `text`; 0 when `text` is empty or does not start with one (a stray
// continuation byte, a sequence cut short, an overlong or out-of-range form).
std::size_t utf8_sequence_length(std::string_view text);

// Whether all of `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The number of UTF-16 code units that `text` takes, the length a
// JavaScript peer sees: a character outside the Basic Multilingual Plane
// counts 2, every other character 1. A malformed byte counts 1, as the
// replacement character it would decode to.
std::size_t utf16_length(std::string_view text);

// `text` without the Unicode white space (the White_Space property: tab to
// carriage return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) at either end. Only well-formed sequences
// count as white space; malformed bytes stop the trim.
std::string_view trim_unicode_white_space(std::string_view text);

// How many characters `text` holds, a malformed byte counting as one.
std::size_t char_count(std::string_view text);

// The first `count` characters of `text` (all of it when it has fewer),
// never ending inside a character. A malformed byte counts as one character,
// as the replacement character it would decode to.
std::string_view first_chars(std::string_view text, std::size_t count);

// `text` as a message shows outside text of any length: whole when it has
// at most `max_chars` characters, else its first `max_chars` (as
// first_chars) and "…".
std::string cut_shown(std::string_view text, std::size_t max_chars);

// The same bound for a text whose end matters as much as its start (a
// refusal's reason after a long path, which copy a file is): whole when it
// has at most `max_chars` characters, else its first third and its last
// characters with "…" between, `max_chars` characters in all.
std::string cut_shown_middle(std::string_view text, std::size_t max_chars);

// `text` without the Unicode white space at its end (as above); the start
// stays as it is.
std::string_view trim_end_unicode_white_space(std::string_view text);

// `text` with every ill-formed part replaced by U+FFFD, the way the Unicode
// standard recommends: a lead byte with the continuation bytes that may
// follow it, cut short, counts as one part; any other stray byte as one.
std::string to_utf8_lossy(std::string_view text);

// The first `count` characters of well-formed `text` (all of it when it has
// fewer); the same cut as first_chars.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// `text` without its leading UTF-8 byte order mark (EF BB BF); unchanged when
// it has none. Only one mark is removed.
std::string_view strip_utf8_bom(std::string_view text);

}  // namespace vesk::text
