#pragma once
// What a store's reader does with what a later release added to it (a
// member of a record, a kind of line, a later header): it reads past it,
// keeping what it knows, and says so with one warning a read, naming the
// store and what it passed over. Never damage: the store serves on.
//
//   auto record = later_release::read_store("admission-floor.json", [&] { return json::read_text<Wire>(text); });

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "json/core/record.h"

namespace vesk::later_release {

// The log target of the warning.
inline constexpr std::string_view kTarget = "client_core::stores";

// The one warning: `store` (its file's name as the README's table of stores
// gives it) passed over `what` of a later release ("members `a`, `b`",
// "lines"): `count` of them, the first at `first` (empty: not told).
// Nothing when `count` is 0.
void warn_passed_over(std::string_view store, std::string_view what, std::uint64_t count, std::string_view first = {});

// The names `members` noted, in the warning's words: "member `a`",
// "members `a`, `b`".
std::string members_text(const json::PassedOverMembers& members);

// Runs `read`, one read of `store`, and warns once when the records it read
// passed over members they do not know.
template <typename F>
auto read_store(std::string_view store, F&& read) {
  json::PassedOverMembers members;
  auto result = std::forward<F>(read)();
  warn_passed_over(store, members_text(members), members.count());
  return result;
}

}  // namespace vesk::later_release
