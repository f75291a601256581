// A run journal file as the agent finds it at every start, through the
// replay (whole, and fed in two pieces split where the first byte says) and
// through opening the journal over a file holding those bytes. Besides not
// crashing: the two replays agree; a file that does not replay leaves the
// journal damaged, answering "unknown"; one that does opens, answers from
// what it replayed, and is left (rewritten or cut back) as a file of the
// current shape that replays to the same entries, no line over its bound;
// a file holding what a later release wrote is left as it was.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "client-core/run-journal/run_journal.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace vesk;
using namespace vesk::run_journal;
using fuzz::check;

constexpr std::size_t kMaxEntriesHere = 8;
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1772359200)};

constexpr auto kMaxAge = std::chrono::hours(24 * 365 * 100);

// The keys of `replayed`, without those the journal forgets for age on opening.
std::vector<std::string> keys_in(const Replayed& replayed, bool fresh_only = false) {
  const std::int64_t cutoff =
      std::chrono::duration_cast<std::chrono::milliseconds>((kNow - kMaxAge).time_since_epoch()).count();
  std::vector<std::string> out;
  for (const Entry& entry : replayed.entries.in_order()) {
    if (!fresh_only || entry.at_ms >= cutoff) out.push_back(entry.key);
  }
  return out;
}

const std::filesystem::path& journal_file() {
  static const vesk::fuzz::PrivateFolder folder("run-journal-fuzz");
  static const std::filesystem::path file = folder.path / "run-journal.jsonl";
  return file;
}

// The file as the agent keeps it: through its folder, held.
vesk::platform::fs::HeldFile held(const std::filesystem::path& file) {
  static const vesk::platform::fs::HeldFolder folder =
      vesk::platform::fs::HeldFolder::open_by_name(file.parent_path()).value();
  return {folder, file.filename().string()};
}

bool lines_within_bound(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos || end > kMaxLineBytes) return false;
    text.remove_prefix(end + 1);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  Result<Replayed> whole = replay(bytes, kMaxEntriesHere);

  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  const std::string_view pieces[] = {bytes.substr(0, split), bytes.substr(split)};
  Result<Replayed> in_pieces = replay(pieces, kMaxEntriesHere);
  check(whole.ok() == in_pieces.ok(), "whole and in pieces agree on damage");
  if (whole.ok()) {
    check(keys_in(*whole) == keys_in(*in_pieces), "whole and in pieces replay the same entries");
    check(whole->good_bytes == in_pieces->good_bytes && whole->torn_tail == in_pieces->torn_tail,
          "whole and in pieces keep the same bytes");
    check(whole->good_bytes <= size, "the kept bytes are the file's");
    check(whole->entries.size() <= kMaxEntriesHere, "the count bound holds");
  } else {
    check(whole.error().is(JournalErrc::Damaged), "a fault is damage");
  }

  const std::filesystem::path& file = journal_file();
  std::filesystem::remove(file);
  {
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  Limits limits;
  limits.max_entries = kMaxEntriesHere;
  limits.max_age = kMaxAge;
  RunJournal journal(held(file), limits);
  Result<void> opened = journal.open(kNow);
  check(opened.ok() == whole.ok(), "the journal opens exactly when its file replays");
  if (!opened.ok()) {
    check(journal.damaged() && journal.seen("c1") == Seen::Unknown, "a file that does not replay is damage");
    return 0;
  }
  check(journal.keys() == keys_in(*whole, true), "the journal holds what its file replayed");
  std::ifstream in(file, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (whole->passed.any()) {
    // What a later release wrote and this one passed over is kept: the file
    // is left as it was, entries past their age and all; only a last line a
    // crash cut short goes, as in any file.
    const std::string_view kept = whole->torn_tail ? bytes.substr(0, whole->good_bytes) : bytes;
    check(after == kept, "a file holding what a later release wrote is left as it is");
    return 0;
  }
  Result<Replayed> again = replay(after, kMaxEntriesHere);
  check(again.ok() && !again->torn_tail && keys_in(*again) == keys_in(*whole, true),
        "the file left reads back the same");
  check(!again->legacy && lines_within_bound(after), "the file left is of the current shape");
  return 0;
}
