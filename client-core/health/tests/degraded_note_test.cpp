/*
 * Checks the degraded note from its file to the snapshot: where it lies, which texts parse, how
 * old it may be, which kinds of file are read, and how it merges into a HealthSnapshot. The file
 * tests give the note a fixed modification time and pass a fake clock set at a chosen distance
 * from it, so ages are exact and do not depend on the real time. They read through a held folder
 * on a temporary directory. The last test needs no file and calls the record_* methods directly.
 */
#include "client-core/health/degraded_note.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "client-core/health/health_snapshot.h"
#include "tests/support/temp_dir.h"

namespace vesk::health {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr std::string_view kNote = R"({"degraded_reason":"Assistenza remota non disponibile","message":"sidecar down"})";
// What kNote parses to. The two must change together, since every text that reads is compared with
// this value.
const AgentNote kExpected{"Assistenza remota non disponibile", "sidecar down"};

// The note's modification time, a fixed instant the tests count from.
constexpr std::time_t kModified = 1735787045;  // 2025-01-02T03:04:05Z

// Of the entry itself: a link's own time, not its target's.
void set_modified(const std::filesystem::path& path) {
  const timespec times[2] = {{kModified, 0}, {kModified, 0}};
  // A failed ASSERT here leaves only this helper; the calling test goes on with the time unset.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The note as the session loop reads it: in the health file's folder, held.
std::optional<AgentNote> read_note(const TempDir& dir, const Clock& clock) {
  auto folder = platform::fs::HeldFolder::open_by_name(dir.path());
  // nullopt is also what many tests expect, so without this check a folder that failed to open
  // would pass for an ignored note.
  EXPECT_TRUE(folder.ok());
  return folder.ok() ? read_degraded_note(*folder, clock) : std::nullopt;
}

// A negative distance puts the clock before the modification, as for a note from the future. The
// cast is needed because the system clock's own tick may be coarser than a nanosecond.
FakeClock clock_at(std::chrono::nanoseconds after_modification) {
  return FakeClock(std::chrono::system_clock::from_time_t(kModified) +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(after_modification));
}

TEST(DegradedNote, LivesBesideTheHealthFile) {
  EXPECT_EQ(degraded_note_path("/var/lib/agent/health.json"), "/var/lib/agent/agent-degraded.json");
  EXPECT_EQ(degraded_note_path("health.json"), "agent-degraded.json");
}

TEST(DegradedNote, TextRules) {
  // Both an object and a two-element array are read; key order, unknown keys, a leading byte order
  // mark and trailing white space do not matter. A missing, repeated or null member, an array of
  // another length, or anything after the value makes the text fail.
  const struct {
    std::string text;
    bool reads;
  } cases[] = {
      {std::string(kNote), true},
      {R"(["Assistenza remota non disponibile","sidecar down"])", true},
      {"\xEF\xBB\xBF" + std::string(kNote) + " \n", true},
      {R"({"extra":[1,{}],"message":"sidecar down","degraded_reason":"Assistenza remota non disponibile"})", true},
      {R"({"degraded_reason":"x"})", false},
      {R"({"degraded_reason":"x","message":"y","message":"z"})", false},
      {R"({"degraded_reason":"x","message":null})", false},
      {R"(["x"])", false},
      {R"(["x","y","z"])", false},
      {std::string(kNote) + " {}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto note = parse_agent_note(c.text);
    // ASSERT, not EXPECT: the value is dereferenced below, which needs a successful result.
    ASSERT_EQ(note.ok(), c.reads) << c.text;
    if (c.reads) {
      EXPECT_EQ(*note, kExpected) << c.text;
    }
  }
}

TEST(DegradedNote, StaleNoteIsDeletedAndIgnored) {
  // The limit is 900 seconds inclusive. The case half a second past it guards against comparing
  // whole seconds: 900.5 cut to 900 would still apply.
  const struct {
    std::chrono::nanoseconds age;
    bool applies;
  } cases[] = {
      {899s, true},
      {900s, true},
      {-60s, true},  // modified "in the future": still fresh
      {900s + 500ms, false},
      {901s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    TempDir dir;
    const auto path = dir.write("agent-degraded.json", kNote);
    set_modified(path);
    const FakeClock clock = clock_at(c.age);
    const auto note = read_note(dir, clock);
    EXPECT_EQ(note.has_value(), c.applies);
    if (note) {
      EXPECT_EQ(*note, kExpected);
    }
    // The file must remain exactly when the note applies, so a stale one has to be deleted by the
    // read itself.
    EXPECT_EQ(std::filesystem::exists(path), c.applies);
  }
}

TEST(DegradedNote, MissingOrUnreadableNoteIsIgnoredAndKept) {
  TempDir dir;
  const FakeClock clock = clock_at(10s);
  EXPECT_EQ(read_note(dir, clock), std::nullopt);

  // Malformed but only 10 seconds old, so its content is the sole ground for ignoring it, and it
  // must stay in place.
  const auto garbage = dir.write("agent-degraded.json", R"({"degraded_reason":"x"})");
  set_modified(garbage);
  EXPECT_EQ(read_note(dir, clock), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(garbage));

  std::filesystem::remove(garbage);
  // A directory under the note's name must give no note either, rather than an error.
  std::filesystem::create_directory(garbage);
  set_modified(garbage);
  EXPECT_EQ(read_note(dir, clock), std::nullopt);
}

// Another program writes the note: what it leaves at the name is read only
// when it is a regular file of sensible size, and a read never waits.
TEST(DegradedNote, LinksPipesAndOversizedNotesAreNotRead) {
  const FakeClock clock = clock_at(10s);
  {
    SCOPED_TRACE("named pipe");
    TempDir dir;
    const auto fifo = dir / "agent-degraded.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    set_modified(fifo);
    // Opening a pipe for reading can block until a writer comes, so the read runs on its own
    // thread and the test can notice the wait. A stuck read has to be freed before the block ends,
    // because get() and the future's destructor both wait for it.
    auto read = std::async(std::launch::async, [&] { return read_note(dir, clock); });
    if (read.wait_for(2s) != std::future_status::ready) {
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // frees the waiting read
      ADD_FAILURE() << "reading a named pipe note waited for a writer";
    }
    EXPECT_EQ(read.get(), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  }
  {
    SCOPED_TRACE("fresh link to a valid note");
    TempDir dir;
    const auto real = dir.write("elsewhere.json", kNote);
    set_modified(real);
    const auto link = dir / "agent-degraded.json";
    std::filesystem::create_symlink(real, link);
    // Link and target are both 10 seconds old, so the refusal comes from the entry being a link,
    // not from its age.
    set_modified(link);
    EXPECT_EQ(read_note(dir, clock), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
  {
    SCOPED_TRACE("stale link");
    TempDir dir;
    // The target keeps its real, current modification time; only the link is made 901 seconds old.
    // The deletion below therefore shows that the link's own time counts.
    const auto real = dir.write("elsewhere.json", kNote);
    const auto link = dir / "agent-degraded.json";
    std::filesystem::create_symlink(real, link);
    set_modified(link);
    EXPECT_EQ(read_note(dir, clock_at(901s)), std::nullopt);
    // symlink_status looks at the name itself without following it, so this proves that the link
    // is gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    EXPECT_EQ(TempDir::read(real), std::string(kNote));  // only the link went
  }
  {
    SCOPED_TRACE("oversized");
    TempDir dir;
    std::string padded(kNote);
    // The note plus kDegradedNoteMaxBytes spaces is over the limit by the note's own length. The
    // cut further down is exactly at the limit and still holds the whole note, so it must read:
    // the bound is inclusive, and the padding is harmless to the parser.
    padded.append(kDegradedNoteMaxBytes, ' ');
    const auto big = dir.write("agent-degraded.json", padded);
    set_modified(big);
    EXPECT_EQ(read_note(dir, clock), std::nullopt);
    const auto fits = dir.write("agent-degraded.json", padded.substr(0, kDegradedNoteMaxBytes));
    set_modified(fits);
    EXPECT_EQ(read_note(dir, clock), kExpected);
  }
}

TEST(DegradedNote, FillsOnlyWhatNothingElseExplains) {
  const std::string now = "2025-01-02T03:10:00Z";
  HealthSnapshot quiet = HealthSnapshot::fresh("host-agent", "1.0", "dev-1", std::nullopt);
  quiet.record_degraded_note(now, kExpected.degraded_reason, kExpected.message);
  EXPECT_EQ(quiet.degraded_reason, kExpected.degraded_reason);
  EXPECT_EQ(quiet.last_error_ts, now);
  EXPECT_EQ(quiet.last_error_msg, "sidecar down");

  // An earlier error stays; the reason is still filled.
  HealthSnapshot with_error = HealthSnapshot::fresh("host-agent", "1.0", "dev-1", std::nullopt);
  // A dispatch error fills the error fields but no degraded_reason, which leaves the note just the
  // reason to fill.
  with_error.record_dispatch_error("2025-01-02T03:00:00Z", "cmd-1", "boom");
  with_error.record_degraded_note(now, kExpected.degraded_reason, kExpected.message);
  EXPECT_EQ(with_error.degraded_reason, kExpected.degraded_reason);
  EXPECT_EQ(with_error.last_error_ts, "2025-01-02T03:00:00Z");
  EXPECT_EQ(with_error.last_error_msg, "dispatch cmd-1: boom");

  // A recorded reason (a failed pull) wins: the note changes nothing.
  HealthSnapshot failing = HealthSnapshot::fresh("host-agent", "1.0", "dev-1", std::nullopt);
  failing.record_pull_failure("2025-01-02T03:00:00Z", "timeout");
  // Comparing with a full copy catches a change to any field, not only to the reason and the
  // error.
  const HealthSnapshot before = failing;
  failing.record_degraded_note(now, kExpected.degraded_reason, kExpected.message);
  EXPECT_EQ(failing, before);
}

}  // namespace
}  // namespace vesk::health
