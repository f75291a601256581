#pragma once
// The align journal: one small JSON file at the root of the tree a completed
// swap produced. It enters the live root only through the swap rename, so
// its presence proves that its alignment's swap completed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "json/core/record.h"

namespace vesk::dev_light::align {

inline constexpr std::string_view kJournalFileName = ".vesk-align-journal.json";

// What a journal may be, for its writer and its reader alike. Its conflict
// paths come from the base manifest the gateway sends, so the writer keeps
// the first of them that fit (the count of conflicts stays whole).
inline constexpr std::uint64_t kMaxAlignJournalBytes = 16 * 1024 * 1024;

struct JournalCounts {
  std::uint64_t updated = 0;
  std::uint64_t deleted = 0;
  std::uint64_t preserved = 0;
  std::uint64_t already_aligned = 0;
  std::uint64_t conflicts = 0;

  bool operator==(const JournalCounts&) const = default;
};

struct AlignJournal {
  std::uint32_t version = 1;
  std::string alignment_id;
  std::string target_base_manifest_hash;
  std::string observed_tree_hash;           // empty when an older writer left it out
  std::string observed_base_manifest_hash;  // the pin found on disk before the alignment
  std::string checkpoint_receipt_id;        // of the pre-align checkpoint
  bool pin_advanced = false;
  JournalCounts counts;
  std::vector<std::string> conflict_paths;  // the plan's conflicts in its order
  std::string backup;                       // full path of the folder holding the previous tree

  bool operator==(const AlignJournal&) const = default;
};

// Every member of a present `counts` is required.
inline auto json_describe(json::Of<JournalCounts>) {
  return json::record<JournalCounts>("JournalCounts", json::required("updated", &JournalCounts::updated),
                                     json::required("deleted", &JournalCounts::deleted),
                                     json::required("preserved", &JournalCounts::preserved),
                                     json::required("alreadyAligned", &JournalCounts::already_aligned),
                                     json::required("conflicts", &JournalCounts::conflicts));
}

// Written in this order; reading takes any order, skips unknown keys and
// refuses a repeated one.
inline auto json_describe(json::Of<AlignJournal>) {
  return json::record<AlignJournal>(
      "AlignJournal", json::optional("version", &AlignJournal::version),
      json::required("alignmentId", &AlignJournal::alignment_id),
      json::required("targetBaseManifestHash", &AlignJournal::target_base_manifest_hash),
      json::optional("observedTreeHash", &AlignJournal::observed_tree_hash),
      json::optional("observedBaseManifestHash", &AlignJournal::observed_base_manifest_hash),
      json::optional("checkpointReceiptId", &AlignJournal::checkpoint_receipt_id),
      json::optional("pinAdvanced", &AlignJournal::pin_advanced),
      json::optional("counts", &AlignJournal::counts),
      json::optional("conflictPaths", &AlignJournal::conflict_paths),
      json::required("backup", &AlignJournal::backup));
}

// The journal file's bytes: two-space indented, fields in the order above,
// no byte-order mark, no final line end, at most kMaxAlignJournalBytes: past
// it the conflict paths are cut to the first that fit, and a journal that
// would pass it even without them fails ("journal of N bytes is larger than
// the M its reader takes"). A failure is reported by the apply step as
// "serializzazione del diario: " and its text; the apply step's writer
// refuses a journal past the bound all the same.
Result<std::string> write_align_journal(const AlignJournal& journal);

// The journal in the open workspace folder `root_fd`, or none. Never fails:
// a missing, damaged, truncated, foreign or half-written journal is simply
// absent. A leading UTF-8 byte-order mark is skipped; `version` is not
// checked here.
// At most kMaxAlignJournalBytes are read.
std::optional<AlignJournal> read_align_journal_at(int root_fd);
// Parses journal bytes the same way.
std::optional<AlignJournal> parse_align_journal(std::string_view bytes);

// The journal kept only when its version is 1 and its alignment id equals
// `alignment_id` byte for byte: the already-applied case of a repeated command.
std::optional<AlignJournal> find_journal_by_alignment_id_at(int root_fd, std::string_view alignment_id);

// By the root's name, for tests, tools and fuzzing that hold no folder
// (journal_by_name.cpp): no road of the agent calls these.
std::optional<AlignJournal> read_align_journal(const std::filesystem::path& workspace_root);
std::optional<AlignJournal> find_journal_by_alignment_id(const std::filesystem::path& workspace_root,
                                                         std::string_view alignment_id);

}  // namespace vesk::dev_light::align
