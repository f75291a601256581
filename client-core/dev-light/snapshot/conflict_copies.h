#pragma once
// Conflict copies that outside sync programs leave beside a file. Such a
// copy is another program's second version, not the developer's change, and
// pushing it would publish it as one.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::dev_light::snapshot {

// Whether the last component of `path`, lower-cased by the full Unicode
// mapping, holds "conflicted copy" or "copia in conflitto" between a "(" and
// the next ")", or ".sync-conflict-" or "_conflict-" followed by a stamp of
// eight digits, "-" and six digits.
bool is_conflict_copy(std::string_view path);

// Every conflict copy among `paths`, unchanged, in input order.
std::vector<std::string> reject_conflict_copies(std::span<const std::string> paths);

// The refusal shown for a non-empty list of conflict copies: their count,
// the first ten paths, each whole, and " … e altri {n}" for the rest. Paths
// so long that ten would not fit a status the health file shows whole are
// counted with the rest; a first path that alone would not loses its
// middle.
std::string conflict_copy_refusal(std::span<const std::string> copies);

}  // namespace vesk::dev_light::snapshot
