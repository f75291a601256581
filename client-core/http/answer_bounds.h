#pragma once
// What a peer's answer may hold, stated by every route that reads one.

#include <cstddef>
#include <cstdint>

namespace vesk::http {

// What a peer's answer may hold: its bytes (decoded), and the JSON values
// (scalars, arrays, objects, member names) its reader may go through; past
// either the answer is unreadable. A byte is not a fixed amount of work: 4
// MiB of small numbers is two million values, a tree of some 100 MB. A
// route's call rules hold one, and it has no default: a route that says
// nothing of what its answers may hold does not build. Values 0 for a body
// that is not JSON (a blob).
struct AnswerBounds {
  constexpr AnswerBounds(std::uint64_t max_bytes, std::size_t max_values) : bytes(max_bytes), values(max_values) {}
  std::uint64_t bytes;
  std::size_t values;
};

// The bounds of a call whose success body is not read (or not JSON and
// bounded elsewhere).
inline constexpr AnswerBounds kBodyUnread{0, 0};

}  // namespace vesk::http
