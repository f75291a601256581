#pragma once
// The agent's own entries in its state folder and what it does with each.
// The start judges an entry it finds there by this use, not by its owner
// alone: an entry root owns (written by an administrator, an earlier unit
// or a rotation rule of root's) serves as long as the agent may do with it
// what it does. Only the start check of the state folder and its tightening
// walk read the table (instance_lock.h). The second table names what the
// agent keeps beside its health file, which the start judges wherever that
// file is (own_folders.h).

#include <cstdint>
#include <string_view>

#include "client-core/fs-provenance/provenance.h"
#include "client-core/health/degraded_note.h"
#include "client-core/project-drive/journal.h"
#include "host-agent/doctor-server/server.h"
#include "host-agent/maintenance/remote_assist.h"
#include "host-agent/maintenance/restart.h"

namespace vesk::daemon {

// What the agent does with an entry, as bits.
enum OwnUse : std::uint8_t {
  // Reads it, and cannot do without it: configuration, replay and policy
  // memory, the outcomes not yet reported.
  kReadsIt = 1,
  // Writes a new one beside it and renames it over the old one, or removes
  // it: the folder being the agent's, whoever owns the old file.
  kReplacesIt = 2,
  // Appends to it (a file), or makes new entries in it (a folder).
  kAppendsToIt = 4,
};

struct OwnEntry {
  std::string_view name;  // inside the state folder, "/" between folders
  std::uint8_t uses = 0;
};

// Every entry the agent keeps by name in its state folder. An entry not
// listed (a module's files, a journal inside a listed folder, a rotated
// log) is one the agent does not use by that name at start.
inline constexpr OwnEntry kOwnEntries[] = {
    {"agent.lock", kAppendsToIt},  // rewritten in place with each start's id; holds nothing else
    {"config.json", kReadsIt},
    {"health.json", kReplacesIt},
    {"doctor-endpoint.json", kReplacesIt},
    {"doctor-nonce.json", kReplacesIt},
    {"restart-nonce.txt", kReplacesIt},
    {"agent-degraded.json", kReplacesIt},  // read when it may be, removed once stale
    {"drovane-policy-cache.json", kReadsIt | kReplacesIt},
    {"admission-floor.json", kReadsIt | kReplacesIt},
    {"unreported-outcomes.json", kReadsIt | kReplacesIt},
    {"run-journal.jsonl", kReadsIt | kAppendsToIt},
    {"run-group-key.txt", kReadsIt | kReplacesIt},  // made anew when missing
    {"logs", kAppendsToIt},
    {"logs/agent.log", kAppendsToIt},
    {"logs/inspection-audit.log", kAppendsToIt},
    {"logs/remote-assist.log", kAppendsToIt},
    {"modules", kAppendsToIt},
    {"provenance", kAppendsToIt},
    {"project-drive-journal", kAppendsToIt},
};

// What the agent keeps beside its health file (in the state folder, or
// wherever HEALTH_FILE puts it), besides the health file itself: files it
// writes and reads back, and folders of its journals. The start judges
// these entries, and those of the folders, in the health file's folder
// (own_folders.h).
struct BesideHealthFile {
  std::string_view name;
  bool folder = false;
};
inline constexpr BesideHealthFile kBesideHealthFile[] = {
    {health::kDegradedNoteName},
    {doctor_server::kEndpointFileName},
    {doctor_server::kNonceFileName},
    {maintenance::kRestartNonceName},
    {maintenance::kRemoteAssistLogName},
    {fs_provenance::kJournalFolderName, true},
    {project_drive::kJournalFolderName, true},
};

// The uses of the entry `name` (as in the table); 0 for one not listed.
constexpr std::uint8_t own_uses(std::string_view name) {
  for (const OwnEntry& entry : kOwnEntries) {
    if (entry.name == name) return entry.uses;
  }
  return 0;
}

}  // namespace vesk::daemon
