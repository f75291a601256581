#include "client-core/health/degraded_note.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text/utf8.h"
#include "json/core/record.h"
#include "platform/fs/fs.h"

namespace vesk::health {

inline auto json_describe(json::Of<AgentNote>) {
  return json::record<AgentNote>("AgentNote", json::required("degraded_reason", &AgentNote::degraded_reason),
                                 json::required("message", &AgentNote::message));
}

std::filesystem::path degraded_note_path(const std::filesystem::path& health_file) {
  return health_file.parent_path() / kDegradedNoteName;
}

Result<AgentNote> parse_agent_note(std::string_view text) {
  return json::read_text<AgentNote>(text::strip_utf8_bom(text));
}

std::optional<AgentNote> read_degraded_note(const platform::fs::HeldFolder& folder, const Clock& clock) {
  const std::string name(kDegradedNoteName);
  // The note's own entry: a link is never followed, not even for its age.
  Result<struct stat> looked = folder.look(name);
  if (!looked.ok()) return std::nullopt;
  const struct stat& st = *looked;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (clock.now() - modified > kDegradedNoteMaxAge) {
    (void)folder.remove(name);
    return std::nullopt;
  }
  // Another program writes the note: a link, a named pipe, a device or an
  // oversized file at its name is skipped like any unreadable note.
  Result<std::string> bytes = folder.read(name, kDegradedNoteMaxBytes);
  if (!bytes.ok()) return std::nullopt;
  Result<AgentNote> note = parse_agent_note(*bytes);
  if (!note.ok()) return std::nullopt;
  return std::move(note).value();
}

}  // namespace vesk::health
