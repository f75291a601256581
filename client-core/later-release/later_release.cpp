/*
 * Judges the form number named in a store's head and keeps account of what a read skipped because
 * a later release wrote it. A reader hands each skipped thing to PassedOver, warns once from it
 * when the read is over, and asks may_rewrite_whole before replacing the file. The same PassedOver
 * must be carried from the read to the rewrite, since the refusal rests on its count alone.
 */
#include "client-core/later-release/later_release.h"

#include "base/log/log.h"
#include "base/text/decimal.h"
#include "base/text/shown_text.h"

namespace vesk::later_release {
namespace {

// The most characters of what was passed over that a warning shows: a line
// of a later release may be long.
constexpr std::size_t kShownChars = 300;

}  // namespace

std::optional<std::uint32_t> form_number(std::string_view named, std::string_view shape) {
  if (!named.starts_with(shape)) return std::nullopt;
  named.remove_prefix(shape.size());
  // Asking for "/v" right after the shape keeps "vesk.stores/v3" from passing as a form of
  // "vesk.store".
  if (!named.starts_with("/v")) return std::nullopt;
  named.remove_prefix(2);
  // Nine digits at most keep the value within 32 bits, so the cast below loses nothing. Refusing a
  // leading zero also refuses 0 itself and leaves each number a single spelling.
  if (named.empty() || named.size() > 9 || named.front() == '0') return std::nullopt;
  const std::optional<std::uint64_t> number = text::whole_decimal(named);
  if (!number) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

std::optional<Form> form_of(std::string_view named, std::string_view shape, std::uint32_t this_form) {
  const std::optional<std::uint32_t> number = form_number(named, shape);
  if (!number) return std::nullopt;
  if (*number < this_form) return Form::Earlier;
  return *number == this_form ? Form::This : Form::Later;
}

void PassedOver::add(std::string_view what) {
  // Only the first call stores text; later ones just count, so a file with many skipped lines
  // costs no more memory.
  if (count_++ == 0) first_ = text::shown_text(what, kShownChars);
}

void warn_passed_over(std::string_view store, std::string_view what, std::uint64_t count, std::string_view first) {
  if (count == 0) return;
  const std::string message = std::string(store) + ": " + std::string(what) +
                              " of a later release passed over, the rest read";
  // Callers such as read_store give no `first`, as their message already names the members; the
  // field is then left out.
  if (first.empty()) {
    log::warn(kTarget, message, {{"store", store}, {"count", count}});
  } else {
    log::warn(kTarget, message, {{"store", store}, {"count", count}, {"first", first}});
  }
}

void warn_passed_over(std::string_view store, std::string_view what, const PassedOver& passed) {
  warn_passed_over(store, what, passed.count(), passed.first());
}

Result<void> may_rewrite_whole(std::string_view store, const PassedOver& passed) {
  if (!passed.any()) return ok();
  return Error(LaterReleaseErrc::NotRewrittenWhole,
               std::string(store) +
                   ": holds what a later release wrote, which this one passed over; not rewritten whole");
}

std::string members_text(const json::PassedOverMembers& members) {
  if (members.count() == 0) return {};
  std::string out = members.names().size() == 1 ? "member " : "members ";
  for (std::size_t i = 0; i < members.names().size(); ++i) {
    out += (i == 0 ? "`" : ", `") + members.names()[i] + "`";
  }
  return out;
}

}  // namespace vesk::later_release
