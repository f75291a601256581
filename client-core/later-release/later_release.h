#pragma once
// What a store's reader does with what a later release added to it (a
// member of a record, a kind of line, a later form named in its head): it
// reads past it, keeping what it knows, and says so with one warning a
// read, naming the store and what it passed over. Never damage: the store
// serves on. A file holding what a read passed over is never rewritten
// whole, which would lose it: the store appends to it, or leaves it as it
// is (PassedOver, may_rewrite_whole).
//
//   auto record = later_release::read_store("admission-floor.json", [&] { return json::read_text<Wire>(text); });

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/result.h"
#include "json/core/record.h"

namespace vesk::later_release {

// The log target of the warning.
inline constexpr std::string_view kTarget = "client_core::stores";

enum class LaterReleaseErrc {
  NotRewrittenWhole,  // the file holds what this release passed over
};
constexpr std::string_view error_domain(LaterReleaseErrc) { return "later_release"; }

// The form a store's head names, "<shape>/v<N>" ("vesk.run-journal/v2"),
// against the newest form this release writes of it.
enum class Form {
  Earlier,  // a form an earlier release wrote: the store reads it by its own rule
  This,     // the form this release writes
  Later,    // a later release's: read as this release's, what is not known passed over
};
// The form `named` names; none when it is no form of `shape` (another
// store's, or no form at all). N is decimal without leading zeros, 1 to
// 999999999.
std::optional<Form> form_of(std::string_view named, std::string_view shape, std::uint32_t this_form);
// N alone, under the same rule.
std::optional<std::uint32_t> form_number(std::string_view named, std::string_view shape);

// What one read of a store's file passed over of a later release: a later
// form named in its head, a line or a member this release does not know.
// Each is counted, the first named (its text cut). A file holding any of
// it is never rewritten whole (see may_rewrite_whole).
class PassedOver {
 public:
  void add(std::string_view what);
  std::size_t count() const { return count_; }
  bool any() const { return count_ > 0; }
  const std::string& first() const { return first_; }

 private:
  std::size_t count_ = 0;
  std::string first_;
};

// The one warning: `store` (its file's name as the README's table of stores
// gives it) passed over `what` of a later release ("members `a`, `b`",
// "lines"): `count` of them, the first at `first` (empty: not told).
// Nothing when `count` is 0.
void warn_passed_over(std::string_view store, std::string_view what, std::uint64_t count, std::string_view first = {});
// The same for what a read noted in `passed`.
void warn_passed_over(std::string_view store, std::string_view what, const PassedOver& passed);

// Whether `store`'s file, whose last read passed over `passed`, may be
// written whole from what this release holds: an error
// (LaterReleaseErrc::NotRewrittenWhole, "<store>: holds what a later release
// wrote …") when it holds anything passed over; the file then stays as it
// is.
Result<void> may_rewrite_whole(std::string_view store, const PassedOver& passed);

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
