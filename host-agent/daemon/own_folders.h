#pragma once
// The folders the agent keeps files of its own in, judged once at start:
// the state folder, the health file's folder (which holds the doctor's
// address and nonce, the degraded-agent note, the restart nonce, the
// remote-assist log, the provenance journals that decide what file.remove
// deletes and the project-drive journal) and the folders of the files the
// settings name elsewhere. Another local user who may write such a folder,
// or change a folder or link on the way to it, could plant those files or
// re-point their names, and the agent would read and write where that user
// chose. Every such folder must be one only the agent's user or root may
// change, reached from "/" through folders only they may change (a shared
// sticky folder such as /tmp may be passed through); a start that finds
// otherwise stops once with the usage status (DaemonErrc::StateFolderRefused),
// since starting again changes nothing.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error/result.h"
#include "platform/fs/held_folder.h"

namespace vesk::daemon {

// Walks to the folder of `health_file` (made absolute against the working
// folder) from "/" and holds it: every folder on the way must be root's or
// the agent's user's and closed to writes by group and others, a sticky one
// of theirs excepted; a link on the way must be theirs; the folder itself
// must be closed to group and others even when sticky. Missing folders are
// made (0700) below the deepest one that exists, each checked to be the
// agent's once made. Then the entries the agent keeps there (own_files.h),
// and the entries of its folders there, are judged: one of another user
// than the agent's and root stops the start, as does one root owns that
// others may write; one of the agent's that others may write is closed to
// them. `setting` names where the path came from in the refusal
// ("HEALTH_FILE"). Errors: DaemonErrc::StateFolderRefused with the text
// "refusing to start: <setting> <file>: <why>", followed by "; another local
// user could plant or re-point the files the agent keeps there: ..." only
// where that is the reason (a step or an entry of another user's, one open
// to others' writes, another user's link, a folder made by someone else),
// not for one that is no folder, names no file or cannot be examined; or
// DaemonErrc::Startup when a folder cannot be made or opened.
Result<platform::fs::HeldFolder> hold_health_folder(std::string_view setting, const std::filesystem::path& health_file);

// The folder of a file of the agent's own that a setting names (LOG_FILE,
// CONFIG_FILE, INSPECTION_AUDIT_FILE, VESK_POLICY_CACHE_PATH), judged as the
// health file's folder is, without making anything (a missing folder is
// judged by the deepest one that exists), and the file itself, when there:
// one of another user than the agent's and root stops the start.
Result<void> judge_own_file(std::string_view setting, const std::filesystem::path& file);

// judge_own_file for the agent's own log, which it can do without: the same
// judgement, the error's text only the reason ("folder /tmp is writable by
// group or others"), for a warning that says the file is not used.
Result<void> judge_log_file(std::string_view setting, const std::filesystem::path& file);

// The folders above the state folder (ProgramData and below), judged as
// above, sticky ones passed through; missing ones are made (0700) and
// checked to be the agent's. The state folder itself is the instance
// lock's to judge and close (instance_lock.h).
Result<void> judge_state_folder_way(const std::filesystem::path& state_folder);

}  // namespace vesk::daemon
