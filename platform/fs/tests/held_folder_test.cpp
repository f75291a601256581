#include "platform/fs/held_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vesk::platform::fs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

ReplaceOptions private_file() {
  ReplaceOptions options;
  options.temp_prefix = "f.tmp";
  options.mode = 0600;
  return options;
}

// What a held folder gives for everything it is asked once its name, and
// the name of the folder it lies in, lead elsewhere: the folder that was
// held, every time.
TEST(HeldFolder, AFolderRenamedAwayAndALinkAtItsNameChangeNothing) {
  vesk::testing::TempDir dir;
  vesk::testing::TempDir theirs;
  stdfs::create_directories(dir / "state");
  auto held = HeldFolder::open_by_name(dir / "state");
  ASSERT_TRUE(held.ok()) << held.error().message();
  theirs.write("f", "theirs");
  theirs.write("journals/f", "theirs");

  stdfs::rename(dir / "state", dir / "moved");
  stdfs::create_directory_symlink(theirs.path(), dir / "state");

  ASSERT_TRUE(held->replace("f", "mine", ReaderBound::none(), private_file()).ok());
  ASSERT_TRUE(held->below("journals").replace("f", "mine too", ReaderBound::none(), private_file(), true).ok());
  ASSERT_TRUE(held->read("f").ok());
  EXPECT_EQ(*held->read("f"), "mine");
  EXPECT_EQ(vesk::testing::TempDir::read(dir / "moved/f"), "mine");
  EXPECT_EQ(vesk::testing::TempDir::read(dir / "moved/journals/f"), "mine too");
  ASSERT_TRUE(held->remove("f").ok());
  EXPECT_FALSE(stdfs::exists(dir / "moved/f"));
  EXPECT_EQ(vesk::testing::TempDir::read(theirs / "f"), "theirs");
  EXPECT_EQ(vesk::testing::TempDir::read(theirs / "journals/f"), "theirs");
  // Shown where it was held; for texts only.
  EXPECT_EQ(held->path_of("f"), dir / "state/f");
  EXPECT_EQ(held->below("journals").path_of("f"), dir / "state/journals/f");
}

// A folder below the held one is never reached through a link, and what
// stands at its name (a file, a named pipe) is no folder; a missing one is
// made private when a writer needs it, and is no file to a reader.
TEST(HeldFolder, TheFolderBelowIsOpenedWithoutFollowingALink) {
  vesk::testing::TempDir dir;
  vesk::testing::TempDir theirs;
  auto held = HeldFolder::open_by_name(dir.path());
  ASSERT_TRUE(held.ok());
  const HeldFolder below = held->below("journals");

  EXPECT_TRUE(below.read("f").error().is(FsErrc::NotFound));
  EXPECT_TRUE(below.remove("f").ok());
  ASSERT_TRUE(below.replace("f", "x", ReaderBound::none(), private_file(), true).ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "journals").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  stdfs::remove_all(dir / "journals");
  stdfs::create_directory_symlink(theirs.path(), dir / "journals");
  Result<void> through_link = below.replace("f", "x", ReaderBound::none(), private_file(), true);
  ASSERT_FALSE(through_link.ok());
  EXPECT_EQ(through_link.error().message(),
            "cannot open folder " + (dir / "journals").string() + ": symbolic link not followed");
  EXPECT_FALSE(stdfs::exists(theirs / "f"));
  EXPECT_FALSE(below.read("f").ok());

  stdfs::remove(dir / "journals");
  ASSERT_EQ(::mkfifo((dir / "journals").c_str(), 0600), 0);
  EXPECT_FALSE(below.replace("f", "x", ReaderBound::none(), private_file(), true).ok());
  EXPECT_EQ(below.read("f").error().message(),
            "cannot open folder " + (dir / "journals").string() + ": Not a directory");
}

// A named pipe at a file's name answers at once; a link there is not read
// and is replaced by a write, its target untouched.
TEST(HeldFolder, APipeIsNotWaitedOnAndALinkIsReplacedNotFollowed) {
  vesk::testing::TempDir dir;
  vesk::testing::TempDir theirs;
  auto held = HeldFolder::open_by_name(dir.path());
  ASSERT_TRUE(held.ok());
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] { return held->read("pipe"); });
  if (reading.wait_for(5s) != std::future_status::ready) {
    ::close(::open((dir / "pipe").c_str(), O_WRONLY | O_NONBLOCK));
    FAIL() << "a read waited for a writer";
  }
  EXPECT_EQ(reading.get().error().message(), "not a regular file");

  const auto target = theirs.write("victim", "theirs");
  stdfs::create_symlink(target, dir / "f");
  EXPECT_EQ(held->read("f").error().message(), "symbolic link not followed");
  ASSERT_TRUE(held->replace("f", "mine", ReaderBound::none(), private_file()).ok());
  EXPECT_FALSE(stdfs::is_symlink(dir / "f"));
  EXPECT_EQ(vesk::testing::TempDir::read(dir / "f"), "mine");
  EXPECT_EQ(vesk::testing::TempDir::read(target), "theirs");
}

// A folder held below a root, O_PATH as the walk hands it over, and then
// renamed away with a link put at its name: what it is asked to make, look
// at and remove stays in the folder held, never through a link at an
// entry's name.
TEST(HeldFolder, EntriesOfAnOPathFolderAreActedOnInTheFolderHeld) {
  vesk::testing::TempDir dir;
  vesk::testing::TempDir theirs;
  stdfs::create_directories(dir / "held");
  const HeldFolder held(fd::UniqueFd(::open((dir / "held").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), dir / "held");
  ASSERT_GE(held.descriptor(), 0);
  stdfs::rename(dir / "held", dir / "moved");
  stdfs::create_directory_symlink(theirs.path(), dir / "held");
  theirs.write("file", "theirs");
  stdfs::create_symlink(theirs / "file", dir / "moved/link");

  ASSERT_TRUE(held.make_folder("made", 0700).ok());
  EXPECT_TRUE(stdfs::is_directory(dir / "moved/made"));
  Result<void> again = held.make_folder("made", 0700);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(*again.error().detail<int>(), EEXIST);
  Result<void> over_link = held.make_folder("link", 0700);
  ASSERT_FALSE(over_link.ok()) << "a name a link holds is taken";
  EXPECT_EQ(*over_link.error().detail<int>(), EEXIST);

  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {{"made", "folder"}, {"link", "link"}, {"missing", "absent"}};
  for (const Case& c : cases) {
    Result<std::optional<EntryStatus>> status = held.status(c.name);
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().message();
    const std::string got = !status->has_value()               ? "absent"
                            : S_ISDIR((*status)->mode)         ? "folder"
                            : S_ISLNK((*status)->mode)         ? "link"
                                                               : "other";
    EXPECT_EQ(got, c.want) << c.name;
  }
  // A presence probe follows the link; a look does not.
  ASSERT_TRUE(held.look("link", true).ok());
  EXPECT_TRUE(S_ISREG(held.look("link", true)->st_mode));
  EXPECT_TRUE(S_ISLNK(held.look("link")->st_mode));

  Result<std::string> text = held.link_text("link");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, (theirs / "file").string());
  EXPECT_EQ(*held.link_text("made").error().detail<int>(), EINVAL) << "no link";
  Result<std::string> fresh = held.make_fresh_folder("home.");
  Result<std::string> other = held.make_fresh_folder("home.");
  ASSERT_TRUE(fresh.ok() && other.ok());
  EXPECT_NE(*fresh, *other);
  EXPECT_EQ(fresh->size(), std::string("home.").size() + 6);
  struct stat made {};
  ASSERT_EQ(::stat((dir / "moved" / *fresh).c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0700u);
  // Moved into another held folder, never over what stands there.
  const HeldFolder into(fd::UniqueFd(::open((dir / "moved" / *other).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
                        dir / "moved" / *other);
  ASSERT_TRUE(held.move_into(*fresh, into, "v1").ok());
  EXPECT_TRUE(stdfs::is_directory(dir / "moved" / *other / "v1"));
  ASSERT_TRUE(held.make_folder(*fresh, 0700).ok());
  Result<void> over = held.move_into(*fresh, into, "v1");
  ASSERT_FALSE(over.ok()) << "an empty folder of the same name is not replaced";
  EXPECT_EQ(*over.error().detail<int>(), EEXIST);
  stdfs::remove(dir / "moved" / *other / "v1");
  ASSERT_TRUE(held.remove_entry(*fresh, true).ok() && held.remove_entry(*other, true).ok());

  ASSERT_TRUE(held.remove_entry("link").ok());
  EXPECT_TRUE(stdfs::exists(theirs / "file")) << "the link went, not what it led to";
  EXPECT_TRUE(held.remove_entry("link").error().is(FsErrc::NotFound));
  EXPECT_FALSE(held.remove_entry("made").ok()) << "a folder is not removed as a file";
  ASSERT_TRUE(held.remove_entry("made", true).ok());
  EXPECT_FALSE(stdfs::exists(dir / "moved/made"));
  EXPECT_EQ(stdfs::directory_iterator(theirs.path())->path().filename(), "file");
}

// Every method that acts on one entry takes one name of the folder: a name
// that is empty, ".", "..", or holds "/" or a NUL is refused before
// anything is opened, made or removed, whoever judged it; the folder
// above, a folder below and the names a NUL would cut to are left as they
// were.
TEST(HeldFolder, AMethodOnOneEntryRefusesWhatIsNotOneName) {
  vesk::testing::TempDir dir;
  dir.write("outside", "theirs");
  dir.write("held/sub/f", "below");
  dir.write("held/a", "cut");
  const HeldFolder held(fd::UniqueFd(::open((dir / "held").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), dir / "held");
  ASSERT_GE(held.descriptor(), 0);
  const HeldFolder into = held;
  using Call = std::function<Error(const std::string&)>;
  const auto refusal = [](auto result) { return result.ok() ? Error::plain("acted") : std::move(result).error(); };
  const std::vector<std::pair<const char*, Call>> methods = {
      {"read", [&](const std::string& n) { return refusal(held.read(n)); }},
      {"replace", [&](const std::string& n) { return refusal(held.replace(n, "x", ReaderBound::none(), private_file())); }},
      {"replace filling",
       [&](const std::string& n) {
         return refusal(held.replace(n, [](int) { return 0; }, ReaderBound::none(), private_file()));
       }},
      {"open_file", [&](const std::string& n) { return refusal(held.open_file(n, 100)); }},
      {"remove", [&](const std::string& n) { return refusal(held.remove(n)); }},
      {"open_entry", [&](const std::string& n) { return refusal(held.open_entry(n, O_RDONLY)); }},
      {"open_entry making", [&](const std::string& n) { return refusal(held.open_entry(n, O_WRONLY | O_CREAT)); }},
      {"look", [&](const std::string& n) { return refusal(held.look(n)); }},
      {"look following", [&](const std::string& n) { return refusal(held.look(n, true)); }},
      {"link_text", [&](const std::string& n) { return refusal(held.link_text(n)); }},
      {"make_link", [&](const std::string& n) { return refusal(held.make_link(n, "a")); }},
      {"move_into from", [&](const std::string& n) { return refusal(held.move_into(n, into, "moved")); }},
      {"move_into to", [&](const std::string& n) { return refusal(held.move_into("a", into, n)); }},
      {"move_over from", [&](const std::string& n) { return refusal(held.move_over(n, "moved")); }},
      {"move_over to", [&](const std::string& n) { return refusal(held.move_over("a", n)); }},
      {"status", [&](const std::string& n) { return refusal(held.status(n)); }},
      {"make_folder", [&](const std::string& n) { return refusal(held.make_folder(n, 0700)); }},
      {"remove_entry", [&](const std::string& n) { return refusal(held.remove_entry(n)); }},
      {"remove_entry folder", [&](const std::string& n) { return refusal(held.remove_entry(n, true)); }},
      {"rename from", [&](const std::string& n) { return refusal(held.rename(n, "renamed")); }},
      {"rename to", [&](const std::string& n) { return refusal(held.rename("a", n)); }},
      {"below", [&](const std::string& n) { return refusal(held.below(n).read("f")); }},
      {"below writing", [&](const std::string& n) {
         return refusal(held.below(n).replace("f", "x", ReaderBound::none(), private_file(), true));
       }},
  };
  const std::vector<std::string> names = {"",   ".",         "..",  "/",    "sub/f", "sub/", "../outside",
                                          "./a", dir.path() / "outside", std::string("a\0b", 3)};
  for (const auto& [method, call] : methods) {
    for (const std::string& name : names) {
      const Error got = call(name);
      EXPECT_TRUE(got.is(HeldFolderErrc::NotOneName)) << method << " \"" << name << "\": " << got.message();
      EXPECT_EQ(got.message(), kNotOneNameText) << method << " \"" << name << "\"";
      ASSERT_NE(got.detail<int>(), nullptr) << method;
      EXPECT_EQ(*got.detail<int>(), EINVAL) << method;
    }
  }
  Result<std::string> fresh = held.make_fresh_folder("sub/home.");
  ASSERT_FALSE(fresh.ok());
  EXPECT_TRUE(fresh.error().is(HeldFolderErrc::NotOneName));

  EXPECT_EQ(vesk::testing::TempDir::read(dir / "outside"), "theirs");
  EXPECT_EQ(vesk::testing::TempDir::read(dir / "held/sub/f"), "below");
  EXPECT_EQ(vesk::testing::TempDir::read(dir / "held/a"), "cut");
  std::vector<std::string> left;
  for (const auto& e : stdfs::recursive_directory_iterator(dir.path())) left.push_back(e.path().lexically_relative(dir.path()).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"held", "held/a", "held/sub", "held/sub/f", "outside"}));
}

// A file held as O_PATH is opened again as itself, whatever stands at its
// name since; the kernel's name of a descriptor follows the folder moved.
TEST(HeldFolder, AHeldFileIsReopenedAsItselfAndNamedWhereItIs) {
  vesk::testing::TempDir dir;
  dir.write("f", "mine");
  const fd::UniqueFd file(::open((dir / "f").c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(file);
  stdfs::rename(dir / "f", dir / "g");
  dir.write("f", "theirs");
  Result<fd::UniqueFd> readable = reopen_held(file.get(), O_RDONLY);
  ASSERT_TRUE(readable.ok()) << readable.error().message();
  char buffer[8] = {};
  EXPECT_EQ(::read(readable->get(), buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "mine");
  Result<stdfs::path> named = kernel_path_of(file.get());
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(*named, stdfs::canonical(dir / "g"));
  Result<EntryStatus> status = status_of(file.get());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->size, 4u);
  EXPECT_FALSE(kernel_path_of(-1).ok());
}

TEST(HeldFolder, NothingHeldOpensNothing) {
  const HeldFolder none;
  EXPECT_FALSE(none.held());
  EXPECT_EQ(none.descriptor(), -1);
  EXPECT_FALSE(none.make_folder("x", 0700).ok());
  EXPECT_FALSE(none.status("x").ok());
  EXPECT_FALSE(none.open().ok());
  EXPECT_FALSE(none.replace("f", "x", ReaderBound::none(), private_file()).ok());
}

}  // namespace
}  // namespace vesk::platform::fs
