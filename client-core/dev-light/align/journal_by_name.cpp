// The align journal reached by a workspace root's name, for tests, tools and
// fuzzing that hold no folder. No road of the agent calls these: the
// alignment reads the journal through the root it holds.

#include <fcntl.h>

#include "client-core/dev-light/align/journal.h"
#include "platform/fd/unique_fd.h"

namespace vesk::dev_light::align {

std::optional<AlignJournal> read_align_journal(const std::filesystem::path& workspace_root) {
  const platform::fd::UniqueFd root(::open(workspace_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::nullopt;
  return read_align_journal_at(root.get());
}

std::optional<AlignJournal> find_journal_by_alignment_id(const std::filesystem::path& workspace_root,
                                                         std::string_view alignment_id) {
  const platform::fd::UniqueFd root(::open(workspace_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::nullopt;
  return find_journal_by_alignment_id_at(root.get(), alignment_id);
}

}  // namespace vesk::dev_light::align
