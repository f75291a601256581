#pragma once
// The degraded-agent note: a small JSON file that other programs of the
// installation leave beside the health file to tell the operator why the
// agent is degraded. The agent only reads it, once per loop cycle, and
// deletes it when it is stale; it feeds nothing but the health file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "base/time/clock.h"
#include "platform/fs/held_folder.h"

namespace vesk::health {

// {"degraded_reason": text, "message": text}, or the two-element array in
// that order. Unknown members are ignored; a repeated member fails.
struct AgentNote {
  std::string degraded_reason;
  std::string message;

  friend bool operator==(const AgentNote&, const AgentNote&) = default;
};

// A note last modified longer ago than this is stale: deleted and ignored.
// A modification time ahead of the clock counts as fresh.
inline constexpr std::chrono::seconds kDegradedNoteMaxAge{900};

// Largest note read; a longer file is not a note and is ignored.
inline constexpr std::uint64_t kDegradedNoteMaxBytes = 64 * 1024;

// The note's name in the folder of the health file.
inline constexpr std::string_view kDegradedNoteName = "agent-degraded.json";

// kDegradedNoteName in the folder of the health file: the path handed to
// the programs that write the note.
std::filesystem::path degraded_note_path(const std::filesystem::path& health_file);

// The note's text, a leading UTF-8 byte order mark allowed; nothing but white
// space may follow the JSON value.
Result<AgentNote> parse_agent_note(std::string_view text);

// Blocking (run it on the blocking pool), but never waits on the note itself.
// The note in the held `folder` (the health file's), or nothing when there
// is none, its metadata or content cannot be read, it does not parse, or it
// is stale; a stale note is deleted (a failed delete is ignored: the next
// cycle tries again). The note is looked up by its name in the held folder,
// and neither its age nor its content is taken through a symbolic link; a
// link, a named pipe or anything else that is not a regular file of at most
// kDegradedNoteMaxBytes is not read (and deleted like any entry once stale,
// a folder excepted).
std::optional<AgentNote> read_degraded_note(const platform::fs::HeldFolder& folder, const Clock& clock);

}  // namespace vesk::health
