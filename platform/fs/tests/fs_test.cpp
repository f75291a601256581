/*
 * Exercises the file helpers against real files in temporary folders: whole-content replacement,
 * bounded reading, existence checks, folder creation and the sweep of leftover temporaries. A
 * write is expected to fill a temporary file beside the target and rename it into place, so tests
 * look at three things afterwards: the target's bytes, the count of entries in the folder, and the
 * error kind and text. Errors are compared by kind with is() and often by exact message, so
 * rewording a message breaks tests here. The sweep tests depend on the names the writers give
 * their temporaries, ending in a process id and a number, so a change of that naming has to be
 * made on both sides.
 */
#include "platform/fs/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "platform/fd/unique_fd.h"
#include "platform/fd/write_all.h"
#include "platform/fs/held_folder.h"
#include "platform/fs/stale_temp.h"
#include "tests/support/own_uid.h"
#include "tests/support/process_state.h"
#include "tests/support/temp_dir.h"

namespace vesk::platform::fs {
namespace {

namespace stdfs = std::filesystem;
using vesk::testing::TempDir;

// Writes whose reader's bound is not what a test is about.
constexpr ReaderBound kNoBound = ReaderBound::none();

// Counts direct entries only: a subfolder is one entry whatever it holds, and "." and ".." are not
// listed. One target plus one forgotten temporary file gives 2, which is how the tests notice a
// leftover.
std::size_t entries_in(const stdfs::path& folder) {
  return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(folder), stdfs::directory_iterator()));
}

TEST(WriteAtomic, CreatesThenReplacesWholeContentLeavingOnlyTheTarget) {
  TempDir dir;
  const auto target = dir / "state.json";
  ASSERT_TRUE(write_atomic(target, "first version, longer than the second", kNoBound).ok());
  // The second content is 6 bytes and the first far longer, so writing over the old file without
  // cutting it would leave a tail of the first version for the read to show.
  ASSERT_TRUE(write_atomic(target, "second", kNoBound).ok());
  EXPECT_EQ(TempDir::read(target), "second");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(WriteAtomic, NewFileGetsRequestedMode) {
  TempDir dir;
  const auto target = dir / "secret.json";
  AtomicWriteOptions options;
  // A umask can only clear permission bits, and the usual 022 clears none of 0600, so the exact
  // comparison below holds whatever common umask the tests run under.
  options.mode = 0600;
  ASSERT_TRUE(write_atomic(target, "x", kNoBound, options).ok());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteAtomic, LinkPlantedAtTemporaryNameIsNotWrittenThrough) {
  TempDir dir;
  const auto victim = dir.write("victim.txt", "do not touch");
  const auto target = dir / "floor.json";
  const auto temp = json_tmp_sibling(target);
  // The link sits at exactly the path handed over as temp_path. The writer adds its own suffix to
  // that path, so it neither opens the link nor has to remove it.
  stdfs::create_symlink(victim, temp);

  ASSERT_TRUE(write_atomic(target, "{}", kNoBound, {.temp_path = temp}).ok());
  EXPECT_EQ(TempDir::read(victim), "do not touch");
  EXPECT_EQ(TempDir::read(target), "{}");
  EXPECT_TRUE(stdfs::is_symlink(temp));  // not ours to remove
}

TEST(WriteAtomic, AnotherWritersFileAtTheTemporaryNameIsLeftAlone) {
  TempDir dir;
  const auto temp = dir.write("health.json.tmp", "another writer's unfinished");
  ASSERT_TRUE(write_atomic(dir / "health.json", "ok", kNoBound, {.temp_path = temp, .durable = false}).ok());
  EXPECT_EQ(TempDir::read(dir / "health.json"), "ok");
  EXPECT_EQ(TempDir::read(temp), "another writer's unfinished");
  // The two entries are the target and the other writer's file; a third would be this write's own
  // temporary.
  EXPECT_EQ(entries_in(dir.path()), 2u);
}

// Two writers of one target that overlap all the time: the old scheme (one
// fixed temporary name, a leftover removed before creating it) let each
// remove the other's unfinished file and rename it into place half-written.
TEST(WriteAtomic, OverlappingWritersEachPublishAWholeFile) {
  TempDir dir;
  const auto target = dir / "status.json";
  // Different letters and different lengths: a prefix of either content, or a mix of both, equals
  // neither string, so the reader can recognise a torn file by comparison alone.
  const std::string first(256 * 1024, 'a');
  const std::string second(384 * 1024, 'b');
  // The target has to exist before the reader starts, because a failed read counts as torn as
  // well.
  ASSERT_TRUE(write_atomic(target, first, kNoBound).ok());

  // Both values are shared between threads, hence atomic. The flag drops only after both writers
  // have finished, so the reader keeps looking during the whole overlap, and it is joined before
  // the count is judged.
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (writing) {
      const auto seen = read_file(target);
      if (!seen.ok() || (*seen != first && *seen != second)) ++torn;
    }
  });
  auto writer = [&](const std::string& bytes) {
    // Failures are gathered as texts and handed back through the future, so the main thread does
    // the asserting, and one failed write does not stop the remaining rounds.
    std::vector<std::string> failures;
    AtomicWriteOptions options;
    // Both writers ask for the same temporary path on purpose; only the suffix each write adds
    // keeps their unfinished files apart.
    options.temp_path = json_tmp_sibling(target);
    options.durable = false;
    for (int i = 0; i < 300; ++i) {
      if (Result<void> r = write_atomic(target, bytes, kNoBound, options); !r.ok()) {
        failures.push_back(r.error().message());
      }
    }
    return failures;
  };
  // std::async copies its arguments unless they are wrapped, and cref spares copying the large
  // strings. The references stay valid because both futures are waited for while the strings are
  // in scope.
  auto a = std::async(std::launch::async, writer, std::cref(first));
  auto b = std::async(std::launch::async, writer, std::cref(second));
  const auto failures_a = a.get();
  const auto failures_b = b.get();
  writing = false;
  reader.join();

  // The streamed text is evaluated only when the expectation fails, which means the vector is not
  // empty and front() is valid.
  EXPECT_TRUE(failures_a.empty()) << failures_a.front();
  EXPECT_TRUE(failures_b.empty()) << failures_b.front();
  EXPECT_EQ(torn.load(), 0);
  const auto last = read_file(target);
  ASSERT_TRUE(last.ok());
  EXPECT_TRUE(*last == first || *last == second);
  EXPECT_EQ(entries_in(dir.path()), 1u);  // no temporary file left behind
}

TEST(WriteAtomic, MissingFolderFailsUnlessParentsAreCreated) {
  TempDir dir;
  const auto target = dir / "a" / "b" / "doctor-endpoint.json";
  // Neither "a" nor "b" exists, and the default options do not create them, so the write stops at
  // opening the folder.
  auto refused = write_atomic(target, "x", kNoBound);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(FsErrc::OpenFolder));

  AtomicWriteOptions options;
  options.create_parents = true;
  ASSERT_TRUE(write_atomic(target, "x", kNoBound, options).ok());
  EXPECT_EQ(TempDir::read(target), "x");
}

// The mask 07777 keeps the set-id and sticky bits too, so an unexpected one fails the comparison.
// If stat fails, the failure is recorded and the zeroed struct makes the result 0.
unsigned mode_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(WriteAtomic, CreatedParentsAreClosedToOthersAndExistingFoldersKeepTheirMode) {
  // Fixes the process umask so the modes below are predictable. Under 022 a folder asked for with
  // 0777 would come out as 0755, so finding 0750 proves that the code itself asked for less.
  const testing::ScopedUmask umask(022);
  TempDir dir;
  // Creation is subject to the umask while chmod is not, so the chmod that follows settles the
  // starting mode exactly.
  stdfs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0755);
  AtomicWriteOptions options;
  options.create_parents = true;
  ASSERT_TRUE(write_atomic(dir / "open/state/sub/health.json", "{}", kNoBound, options).ok());
  EXPECT_EQ(mode_of(dir / "open"), 0755u);
  EXPECT_EQ(mode_of(dir / "open/state"), 0750u);
  EXPECT_EQ(mode_of(dir / "open/state/sub"), 0750u);

  // The trailing slash gives the path an empty last component; "deep" must still be made, and
  // "open/state" from the write above is simply passed through.
  ASSERT_TRUE(create_folders(dir / "open/state/logs/deep/").ok());
  EXPECT_EQ(mode_of(dir / "open/state/logs"), 0750u);
  EXPECT_EQ(mode_of(dir / "open/state/logs/deep"), 0750u);

  dir.write("plain-file", "x");
  // The folder asked for is "plain-file/sub", but the error names "plain-file", the component that
  // stands in the way, with the system's text for an existing name.
  const auto blocked = create_folders(dir / "plain-file/sub");
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().is(FsErrc::CreateFolder));
  EXPECT_EQ(blocked.error().message(), "cannot create folder " + (dir / "plain-file").string() + ": File exists");
}

TEST(WriteAtomic, FailedRenameKeepsTargetAndRemovesTemporaryFile) {
  TempDir dir;
  const auto target = dir / "busy";
  stdfs::create_directories(target / "child");  // a non-empty folder cannot be replaced
  auto r = write_atomic(target, "x", kNoBound);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(FsErrc::Rename));
  EXPECT_TRUE(stdfs::is_directory(target / "child"));
  // Only "busy" itself is left, so the temporary file was removed after the rename failed.
  EXPECT_EQ(entries_in(dir.path()), 1u);
  // The text names this write's own temporary file.
  const std::string temp = (dir / "busy.tmp.").string() + std::to_string(::getpid()) + ".";
  // Only the start is compared, because what follows the process id is a number that depends on
  // how many writes came before.
  EXPECT_TRUE(r.error().message().starts_with("cannot rename " + temp)) << r.error().message();
}

TEST(WriteAtomic, RefusesBadPaths) {
  TempDir dir;
  struct Case {
    stdfs::path target;
    stdfs::path temp;
  };
  // Three refusals: a target with no file name (joining an empty path leaves a trailing slash), a
  // temporary file in another folder than the target, and a temporary path equal to the target.
  for (const auto& c : {Case{dir / "", {}}, Case{dir / "x.json", dir / "sub" / "x.json.tmp"},
                        Case{dir / "x.json", dir / "x.json"}}) {
    auto r = write_atomic(c.target, "x", kNoBound, {.temp_path = c.temp});
    ASSERT_FALSE(r.ok()) << c.target << " via " << c.temp;
    EXPECT_TRUE(r.error().is(FsErrc::InvalidPath));
  }
}

TEST(JsonTmpSibling, ReplacesTheExtension) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only the last extension is replaced, so "a.b.c" becomes "a.b.json.tmp", and a name without one
  // gains it. It follows that "h.txt" and "h.json" in one folder share a sibling name.
  for (const auto& c : {Case{"/s/health.json", "/s/health.json.tmp"}, Case{"status", "status.json.tmp"},
                        Case{"d/h.txt", "d/h.json.tmp"}, Case{"a.b.c", "a.b.json.tmp"}}) {
    EXPECT_EQ(json_tmp_sibling(c.in), stdfs::path(c.out)) << c.in;
  }
}

TEST(Exists, AnswersYesNoOrCannotTell) {
  TempDir dir;
  const auto file = dir.write("f", "");
  stdfs::create_symlink(dir / "nowhere", dir / "dangling");
  // Two links pointing at each other: resolving either never ends at a file, so the system reports
  // an error that proves neither presence nor absence.
  stdfs::create_symlink(dir / "loop2", dir / "loop1");
  stdfs::create_symlink(dir / "loop1", dir / "loop2");

  EXPECT_EQ(existence(file), Existence::Yes);
  EXPECT_EQ(existence(dir.path()), Existence::Yes);
  EXPECT_EQ(existence(dir / "missing"), Existence::No);
  // A path that goes on below a regular file cannot exist, so this is a definite No and not
  // CannotTell.
  EXPECT_EQ(existence(file / "below-a-file"), Existence::No);
  // The question is asked of what the link leads to: the link itself is there, its target is not.
  EXPECT_EQ(existence(dir / "dangling"), Existence::No);
  EXPECT_EQ(existence(dir / "loop1"), Existence::CannotTell);
}

TEST(ReadFile, ReturnsEveryByteOfFilesLargerThanOneRead) {
  TempDir dir;
  std::string big(200000, 'x');
  // Bytes that text handling gets wrong: a leading NUL would end a C string at once, and 0xff
  // widened from a signed char equals EOF. The second lies beyond the first 64 KiB.
  big[0] = '\0';
  big[65536] = '\xff';
  EXPECT_EQ(*read_file(dir.write("big", big)), big);
  EXPECT_EQ(*read_file(dir.write("empty", "")), "");
}

TEST(ReadFile, StopsAtTheLimit) {
  TempDir dir;
  const auto file = dir.write("f", std::string(100, 'x'));
  // The limit is inclusive: 100 bytes pass a limit of 100 and fail one of 99. A limit of 0 still
  // admits an empty file, as the last check shows.
  EXPECT_EQ(read_file(file, 100)->size(), 100u);
  const auto over = read_file(file, 99);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().is(FsErrc::TooLarge));
  EXPECT_EQ(over.error().message(), "larger than 99 bytes");
  EXPECT_TRUE(read_file(dir.write("empty", ""), 0).ok());
}

TEST(ReadFile, RefusesLinksAndFilesThatAreNotRegular) {
  TempDir dir;
  const auto real = dir.write("real.json", "{}");
  stdfs::create_symlink(real, dir / "link.json");
  // The link leads to a readable regular file, so the refusal comes from the link alone. Its kind
  // is Read and not NotFound, which a caller may treat as "no file yet".
  const auto link = read_file(dir / "link.json");
  ASSERT_FALSE(link.ok());
  EXPECT_TRUE(link.error().is(FsErrc::Read));
  EXPECT_EQ(link.error().message(), "symbolic link not followed");

  // A named pipe nobody writes to: the read answers at once instead of
  // waiting for a writer. Should it wait, a writer is opened to free it and
  // the test fails instead of hanging.
  const auto fifo = dir / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs on its own thread so the test can limit the wait. The destructor of this future blocks
  // until the thread ends, which is why a stuck read has to be freed before the test can finish.
  auto read = std::async(std::launch::async, [&] { return read_file(fifo); });
  if (read.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    const int unblock = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ::close(unblock);
    ADD_FAILURE() << "reading a named pipe waited for a writer";
  }
  const auto piped = read.get();
  ASSERT_FALSE(piped.ok());
  EXPECT_TRUE(piped.error().is(FsErrc::Read));
  EXPECT_EQ(piped.error().message(), "not a regular file");

  // A character device that yields bytes without end; the refusal goes by the kind of file, since
  // no amount of reading would reach its end.
  const auto device = read_file("/dev/zero");
  ASSERT_FALSE(device.ok());
  EXPECT_EQ(device.error().message(), "not a regular file");
}

TEST(ReadFile, MissingFileAndOtherFailuresCarryTheSystemText) {
  TempDir dir;
  const auto missing = read_file(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is(FsErrc::NotFound));
  EXPECT_EQ(missing.error().message(), "No such file or directory");

  // A folder gets the system's own text, unlike the pipe and the device above, which share the
  // "not a regular file" wording.
  const auto folder = read_file(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_TRUE(folder.error().is(FsErrc::Read));
  EXPECT_EQ(folder.error().message(), "Is a directory");
}

TEST(PrivateStateFile, OwnerOnlyThroughTheJsonTmpSiblingWithClosedFolders) {
  TempDir dir;
  const auto target = dir / "state/sub/drovane-policy-cache.json";
  // Neither "state" nor "sub" exists yet: this writer creates missing parents unasked, where
  // write_atomic needs create_parents.
  ASSERT_TRUE(write_private_state_file(target, "{\"a\":1}", kNoBound).ok());
  EXPECT_EQ(*read_file(target), "{\"a\":1}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "state/sub").c_str(), &st), 0);
  // Only the bits for others are checked, so the group's access to the folder is left open by this
  // test.
  EXPECT_EQ(st.st_mode & 0007, 0u);

  // A failed rename names the temporary file: the json.tmp sibling with
  // this write's own suffix.
  const auto other = dir / "state/sub/other.json";
  // Writing a file below "other.json" turns that name into a non-empty folder, which a rename of a
  // file cannot replace.
  dir.write("state/sub/other.json/blocker", "x");
  const auto blocked = write_private_state_file(other, "{}", kNoBound);
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().is(FsErrc::Rename));
  const std::string temp = (dir / "state/sub/other.json.tmp.").string() + std::to_string(::getpid()) + ".";
  EXPECT_TRUE(blocked.error().message().starts_with("cannot rename " + temp)) << blocked.error().message();
}

// Inside a folder the caller opened, a failure names its step and the
// system's error number (the credential store makes its own texts of it),
// and leaves no temporary file behind.
TEST(ReplaceInFolder, ReportsTheFailedStepAndTheSystemErrorNumber) {
  TempDir dir;
  const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ReplaceOptions options;
  options.temp_prefix = ".tmp";
  options.mode = 0600;

  // The result is an optional failure, so an empty one means success; the sense is the reverse of
  // ok() on a Result.
  EXPECT_FALSE(replace_in_folder(folder, "value", "one", kNoBound, options).has_value());
  EXPECT_EQ(TempDir::read(dir / "value"), "one");
  EXPECT_EQ(mode_of(dir / "value"), 0600u);

  stdfs::create_directories(dir / "taken" / "inside");
  const auto failed = replace_in_folder(folder, "taken", "two", kNoBound, options);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->step, ReplaceStep::Rename);
  // Renaming a file onto a folder gives EISDIR. The number is passed on as it was, so the caller
  // can word its own message from it.
  EXPECT_EQ(failed->error_number, EISDIR);
  EXPECT_EQ(failed->temp_name.rfind(".tmp.", 0), 0u) << failed->temp_name;
  // temp_name is a bare name relative to the opened folder, here ".tmp." with a suffix, so it is
  // joined to the folder's path before looking.
  EXPECT_FALSE(stdfs::exists(dir / failed->temp_name));
  ::close(folder);
}

// Every writer takes the bound of the file's reader: the bound itself is
// written; one byte past it nothing is (no temporary file, no folder), the
// old content stays, and the failure says so in one text whichever writer
// refused. A file no reader of the agent's bounds takes any size.
TEST(ReaderBoundOfWriters, TheBoundIsWrittenAndOneBytePastItNothing) {
  // The error text of a failed write, none on success.
  using Write = std::function<std::optional<std::string>(const stdfs::path&, std::string_view, ReaderBound)>;
  // Brings a Result into the common form of the table: nothing on success, the message on failure.
  // An error of another kind fails here even before its text is compared.
  auto text_of = [](const Result<void>& r) -> std::optional<std::string> {
    if (r.ok()) return std::nullopt;
    EXPECT_TRUE(r.error().is(FsErrc::PastReaderBound)) << r.error().message();
    return std::string(r.error().message());
  };
  struct Case {
    const char* writer;
    Write write;
  };
  // Each entry fits one writer to the same signature, so a single loop can hold them all to the
  // same behaviour. Every adapter has to cope with a missing parent folder, because each case
  // starts in an empty directory.
  const Case cases[] = {
      {"write_atomic",
       [&](const stdfs::path& file, std::string_view bytes, ReaderBound reader) {
         AtomicWriteOptions options;
         options.create_parents = true;
         return text_of(write_atomic(file, bytes, reader, options));
       }},
      {"write_private_state_file",
       [&](const stdfs::path& file, std::string_view bytes, ReaderBound reader) {
         return text_of(write_private_state_file(file, bytes, reader));
       }},
      {"replace_in_folder",
       [](const stdfs::path& file, std::string_view bytes, ReaderBound reader) -> std::optional<std::string> {
         // This writer works in a folder that is already open, so the adapter makes and opens the
         // folder itself. That happens before the size is judged, which is why the loop leaves
         // this case out of its check that no folder appears.
         stdfs::create_directories(file.parent_path());
         const fd::UniqueFd folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         ReplaceOptions options;
         options.temp_prefix = ".tmp";
         const auto failed = replace_in_folder(folder.get(), file.filename().string(), bytes, reader, options);
         if (!failed) return std::nullopt;
         EXPECT_EQ(failed->step, ReplaceStep::PastReaderBound);
         return failed->why();
       }},
      {"HeldFolder::replace",
       [&](const stdfs::path& file, std::string_view bytes, ReaderBound reader) -> std::optional<std::string> {
         // Opens the folder two levels up and reaches "sub" through below(), so the final true,
         // which lets the write make a missing folder, is put to use.
         Result<HeldFolder> held = HeldFolder::open_by_name(file.parent_path().parent_path());
         if (!held.ok()) return std::string(held.error().message());
         ReplaceOptions options;
         options.temp_prefix = ".tmp";
         const std::string below = file.parent_path().filename().string();
         return text_of(held->below(below).replace(file.filename().string(), bytes, reader, options, true));
       }},
      // Filled as it goes, in pieces of 5 bytes: measured once written.
      {"HeldFolder::replace, filled",
       [&](const stdfs::path& file, std::string_view bytes, ReaderBound reader) -> std::optional<std::string> {
         Result<HeldFolder> held = HeldFolder::open_by_name(file.parent_path().parent_path());
         if (!held.ok()) return std::string(held.error().message());
         ReplaceOptions options;
         options.temp_prefix = ".tmp";
         // The fill gets the temporary file's descriptor and returns 0 or an error number, which
         // ends the write. It captures only a view, which is enough because the caller's string
         // outlives the call.
         const ReplaceFill fill = [bytes](int fd) {
           // 17 bytes arrive as pieces of 5, 5, 5 and 2, so the bound of 16 is passed only by the
           // last piece, when most of the content is already in the temporary file.
           for (std::size_t at = 0; at < bytes.size(); at += 5) {
             const std::string_view piece = bytes.substr(at, 5);
             if (const int err = fd::write_all(fd, piece.data(), piece.size()); err != 0) return err;
           }
           return 0;
         };
         const std::string below = file.parent_path().filename().string();
         return text_of(held->below(below).replace(file.filename().string(), fill, reader, options, true));
       }},
  };
  // The two sizes lie on either side of the bound of 16, and the different letters show which of
  // the two contents a file holds.
  const std::string at_bound(16, 'a');
  const std::string past(17, 'b');
  const std::string refused = "17 bytes is larger than the 16 its reader takes \u2014 not written";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    TempDir dir;
    // The order matters: this write leaves the content that the refused write below must not
    // disturb.
    EXPECT_EQ(c.write(dir / "sub" / "store", at_bound, ReaderBound(16)), std::nullopt);
    EXPECT_EQ(TempDir::read(dir / "sub" / "store"), at_bound);

    EXPECT_EQ(c.write(dir / "sub" / "store", past, ReaderBound(16)), refused);
    EXPECT_EQ(TempDir::read(dir / "sub" / "store"), at_bound);
    EXPECT_EQ(entries_in(dir / "sub"), 1u);
    // Two cases are left out: the replace_in_folder adapter makes the folder itself, and a filled
    // write needs a file to write into before its size can be known.
    if (!std::string_view(c.writer).starts_with("replace_in_folder") && !std::string_view(c.writer).ends_with("filled")) {
      // Refused before the folder it would have made.
      EXPECT_EQ(c.write(dir / "new" / "store", past, ReaderBound(16)), refused);
      EXPECT_FALSE(stdfs::exists(dir / "new"));
    }

    // The same 17 bytes go through without a bound, so their size was the only reason for the
    // refusal above.
    EXPECT_EQ(c.write(dir / "sub" / "store", past, ReaderBound::none()), std::nullopt);
    EXPECT_EQ(TempDir::read(dir / "sub" / "store"), past);
  }
}

TEST(StaleTempFiles, OnlyOldTemporaryFilesOfOurOwnNamesGoAndNoLinkIsFollowed) {
  TempDir dir;
  TempDir outside;
  // Taken once and used both for dating the files and as the sweep's present, so the ages stay
  // exact however slowly the test runs.
  const auto now = std::chrono::system_clock::now();
  // Sets both access and modification time to the given age. With AT_SYMLINK_NOFOLLOW a link would
  // be dated itself instead of its target.
  auto aged = [&](const stdfs::path& file, std::chrono::seconds age) {
    // A timespec takes whole seconds and a remainder below one second, so the nanosecond count is
    // split: 1500000000 becomes 1 second and 500000000 nanoseconds.
    const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch()).count();
    const timespec times[2] = {{static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)},
                               {static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
  };
  struct Entry {
    const char* name;
    std::chrono::seconds age;
    bool removed;
  };
  // A name qualifies only if it ends in ".tmp." and two numbers joined by a dot. The near misses
  // have one number, a letter, an empty number or no ".tmp". The age of 601 seconds is just past
  // the ten minutes used below, and the entries under "logs" and "values" show that subfolders are
  // swept too.
  const Entry entries[] = {
      {"health.json.tmp.4242.0", std::chrono::seconds(3600), true},
      {"logs/inspection-audit.log.tmp.17.3", std::chrono::seconds(601), true},
      {"values/.tmp.99.12", std::chrono::seconds(7200), true},
      {"health.json.tmp.4242.1", std::chrono::seconds(60), false},  // a write that may still be running
      {"health.json", std::chrono::seconds(7200), false},
      {"notes.tmp", std::chrono::seconds(7200), false},
      {"x.tmp.12", std::chrono::seconds(7200), false},
      {"x.tmp.a.1", std::chrono::seconds(7200), false},
      {"x.tmp..1", std::chrono::seconds(7200), false},
      {"x.json.4242.0", std::chrono::seconds(7200), false},
  };
  // The age is set after the content, since writing would renew the modification time.
  for (const auto& e : entries) aged(dir.write(e.name, "x"), e.age);
  // A link to a folder outside, and a link with a temporary name.
  const auto victim = outside.write("a.tmp.1.1", "keep");
  aged(victim, std::chrono::seconds(7200));
  // A sweep that followed this link would find a.tmp.1.1 outside, which matches by name and age,
  // and remove it.
  stdfs::create_directory_symlink(outside.path(), dir / "elsewhere");
  stdfs::create_symlink(victim, dir / "b.tmp.1.1");

  EXPECT_EQ(remove_stale_temp_files(dir.path(), now, std::chrono::minutes(10)), 3u);
  for (const auto& e : entries) EXPECT_EQ(!stdfs::exists(dir / e.name), e.removed) << e.name;
  EXPECT_TRUE(stdfs::exists(victim));
  EXPECT_TRUE(stdfs::is_symlink(dir / "b.tmp.1.1"));
  // A folder that does not exist is nothing to sweep: the count is 0.
  EXPECT_EQ(remove_stale_temp_files(dir / "missing", now, std::chrono::minutes(10)), 0u);
}

// A store a setting placed in a folder others share: only the temporaries
// of that store's own writes go, and nothing of anyone else's there.
TEST(StaleTempFiles, InASharedFolderOnlyTheNamedStoresOwnTemporariesGo) {
  TempDir dir;
  const auto now = std::chrono::system_clock::now();
  // 250 letters and ".json" make 255 bytes, so no suffix fits. The temporary keeps the first 248
  // bytes and adds the 7 of ".4242.7", which is 255 again. The cut takes away ".json.tmp"
  // entirely, so the sweep has to know this name by the shortened target and not by a ".tmp" mark.
  const std::string long_target = std::string(250, 'n') + ".json";
  // write_atomic's name for it, cut to the longest name.
  const std::string long_temp = (std::string(250, 'n') + ".json.tmp").substr(0, 255 - 7) + ".4242.7";
  struct Entry {
    std::string name;
    std::chrono::seconds age;
    bool removed;
  };
  // Besides the age, the whole target name must match: "xcache.json" merely ends like a named
  // store and "other.json" is not in the list. The entry under "sub" stays because this sweep does
  // not go into subfolders, unlike the one by path.
  const Entry entries[] = {
      {"cache.json.tmp.4242.0", std::chrono::seconds(3600), true},
      {"cache.json.tmp.4242.1", std::chrono::seconds(60), false},  // a write that may still be running
      {"cache.tmp.4242.2", std::chrono::seconds(3600), true},      // an extension-less target's json.tmp sibling
      {"restart-nonce.txt.tmp.1.2", std::chrono::seconds(3600), true},
      {long_temp, std::chrono::seconds(3600), true},
      {"other.json.tmp.4242.0", std::chrono::seconds(3600), false},
      {"cache.json.tmp", std::chrono::seconds(3600), false},
      {"cache.json.tmp.x.1", std::chrono::seconds(3600), false},
      {"xcache.json.tmp.1.1", std::chrono::seconds(3600), false},
      {"sub/cache.json.tmp.1.1", std::chrono::seconds(3600), false},
  };
  for (const auto& e : entries) {
    const auto file = dir.write(e.name, "x");
    // File times use the file clock, whose epoch may differ from the system clock's, so the age is
    // taken off that clock's own present and not off now.
    stdfs::last_write_time(file, stdfs::file_time_type::clock::now() - e.age);
  }
  const auto theirs = dir.write("cache.json.tmp.5.5", "x");
  stdfs::last_write_time(theirs, stdfs::file_time_type::clock::now() - std::chrono::hours(1));
  // Only root can give a file away. As root the file gets another owner and must be spared,
  // leaving the 4 table entries marked as removed; otherwise it stays the test's own and goes as
  // the fifth.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(theirs.c_str(), vesk::testing::own_test_uid(0), vesk::testing::own_test_uid(0)), 0);
  }
  stdfs::create_symlink(dir / "other.json.tmp.4242.0", dir / "cache.json.tmp.6.6");

  fd::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(remove_stale_temp_files_of(folder.get(), {"cache.json", "cache", "restart-nonce.txt", long_target}, now,
                                       std::chrono::minutes(10)),
            ::geteuid() == 0 ? 4u : 5u);
  for (const auto& e : entries) EXPECT_EQ(!stdfs::exists(dir / e.name), e.removed) << e.name;
  EXPECT_EQ(stdfs::exists(theirs), ::geteuid() == 0) << "another user's file of that name";
  EXPECT_TRUE(stdfs::is_symlink(dir / "cache.json.tmp.6.6"));
}

// Each store of a held folder sweeps its own temporaries through the same
// held descriptor, one after the other: the second sweep lists the folder
// as the first did.
TEST(RemoveStaleTempFiles, SweepsOfOneHeldFolderEachListItWhole) {
  TempDir dir;
  const auto now = std::chrono::system_clock::now();
  for (const char* name : {"journal.tmp.1.1", "outcomes.tmp.1.1"}) {
    stdfs::last_write_time(dir.write(name, "x"), stdfs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  fd::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(remove_stale_temp_files_of(folder.get(), {"journal"}, now, std::chrono::minutes(10)), 1u);
  // A folder's read position belongs to the open descriptor and is shared by its duplicates. After
  // the first sweep it stands at the end, so a second one that did not start over would see no
  // entries and return 0.
  EXPECT_EQ(remove_stale_temp_files_of(folder.get(), {"outcomes"}, now, std::chrono::minutes(10)), 1u);
  EXPECT_EQ(entries_in(dir.path()), 0u);
}

TEST(WriteAtomic, TargetNamesUpToTheSystemLimitAreWritten) {
  // The temporary name is the target's with a suffix; near 255 bytes it
  // is cut short instead of growing past the limit.
  TempDir dir;
  // At 250 bytes the name and ".tmp." already fill 255 before any process id, and at 255 there is
  // no room at all, while 200 leaves the suffix whole.
  for (const std::size_t length : {200u, 236u, 250u, 255u}) {
    const auto target = dir / std::string(length, 'n');
    const Result<void> written = write_atomic(target, "content", kNoBound);
    ASSERT_TRUE(written.ok()) << length << ": " << written.error().message();
    EXPECT_EQ(TempDir::read(target), "content");
  }
  // Four lengths give four different names, so four entries mean that no temporary file was left,
  // shortened or not.
  EXPECT_EQ(entries_in(dir.path()), 4u);
}

TEST(ReplaceInFolder, KeepsTheReplacedFilesPermissionsWhenAsked) {
  TempDir dir;
  const auto target = dir.write("private", "old");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  fd::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ReplaceOptions options;
  options.temp_prefix = ".tmp";
  // Differs from the old file's 0600 on purpose: the mode found afterwards tells whether the old
  // one was kept or this one applied.
  options.mode = 0644;
  options.keep_replaced_mode = true;
  EXPECT_FALSE(replace_in_folder(folder.get(), "private", "new", kNoBound, options).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(TempDir::read(target), "new");
  // A new file gets the requested mode.
  EXPECT_FALSE(replace_in_folder(folder.get(), "fresh", "x", kNoBound, options).has_value());
  ASSERT_EQ(::stat((dir / "fresh").c_str(), &st), 0);
  // Only the owner's bits are compared, because the umask may clear the read bits that 0644 gives
  // to the group and others.
  EXPECT_EQ(st.st_mode & 0600, 0600u);
}

}  // namespace
}  // namespace vesk::platform::fs
