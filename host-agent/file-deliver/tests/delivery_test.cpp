/*
 * Runs the delivery write, the comparison with an existing target and the removal of a target
 * against real temporary folders, with a scripted body for the download and the harness's clock
 * for time. In the fixture, deliver spawns run on the harness loop; run holds the root, awaits the
 * write and stores the outcome in result_, which finish turns into one string to compare. Hooks on
 * the body's pulls change files or the clock at a known point of the stream. Tests of waiting call
 * start and finish apart and move time between them.
 */
#include "host-agent/file-deliver/delivery.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/digest/digest.h"
#include "base/runtime/blocking_pool.h"
#include "base/runtime/sleep.h"
#include "base/runtime/sync.h"
#include "host-agent/file-ops/errors.h"
#include "host-agent/file-ops/held_root.h"
#include "platform/fd/unique_fd.h"
#include "tests/support/loop_harness.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unwinds.h"

namespace vesk::file_deliver {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A body that answers from a script: chunks, a transfer failure, or silence
// until the wait is abandoned; the end of the script ends the body.
class ScriptedBody final : public BodySource {
 public:
  struct Item {
    enum Kind { Chunk, Fail, Silence } kind = Chunk;
    std::string bytes;
  };
  static Item chunk(std::string bytes) { return {Item::Chunk, std::move(bytes)}; }
  static Item fail() { return {Item::Fail, {}}; }
  static Item silence() { return {Item::Silence, {}}; }

  explicit ScriptedBody(std::vector<Item> items) : items_(std::move(items)) {}
  // Chunks of at most `size` bytes.
  static ScriptedBody of(const std::string& bytes, std::size_t size = 4096) {
    std::vector<Item> items;
    // An empty text gives an empty script, so the very first pull reports the end of the body.
    for (std::size_t at = 0; at < bytes.size(); at += size) items.push_back(chunk(bytes.substr(at, size)));
    return ScriptedBody(std::move(items));
  }

  asio::awaitable<Result<std::optional<std::string>>> next() override {
    // Counted before the answer, so a silent pull and the one that finds the end count too: a body
    // of two chunks read to its end shows 3 pulls.
    const std::size_t n = pulls_++;
    if (on_pull) on_pull(n);
    // The end is a successful result with an empty optional, which keeps it apart from a failed
    // transfer. The script is not rewound, so a body that was read to its end stays at its end in
    // a later delivery.
    if (n >= items_.size()) co_return std::optional<std::string>();
    const Item& item = items_[n];
    if (item.kind == Item::Fail) co_return Error::plain("connection reset by peer");
    // Nothing sets this event, so the wait lasts until the delivery gives it up.
    if (item.kind == Item::Silence) co_await never_.wait();
    co_return std::optional<std::string>(item.bytes);
  }

  std::size_t pulls() const { return pulls_; }
  // Runs before pull n (from 0) is answered.
  std::function<void(std::size_t)> on_pull;

 private:
  std::vector<Item> items_;
  std::size_t pulls_ = 0;
  runtime::AsyncEvent never_;
};

std::string describe(const Result<DeliveryDisposition>& r) {
  if (!r.ok()) return r.error().message();
  return *r == DeliveryDisposition::Written ? "written" : "already_present";
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::optional<std::string> read(const fs::path& file) { return vesk::testing::TempDir::read(file); }

void write_file(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

class DeliveryWrite : public ::testing::Test {
 protected:
  // The base is made canonical because the expected messages contain full paths and some tests are
  // about links in them. The root itself is not created here: a test makes it, or the first run
  // does.
  DeliveryWrite() : base_(fs::canonical(tmp_.path())), root_(base_ / "root") {}

  // Starts at the harness's present time on both the wall and the steady clock, so moving the
  // harness clock by `budget` spends the window. A budget of 0 ms is spent from the start.
  leases::AuthorityWindow window(std::chrono::milliseconds budget) const {
    return {budget.count(), bench_.clock().now(), bench_.clock().steady_now()};
  }

  void start(BodySource& body, std::string relative_path, std::string sha256, std::uint64_t size,
             std::optional<leases::AuthorityWindow> w = std::nullopt) {
    // Cleared first, or finish would take the previous delivery's outcome for this one. The body
    // is held by reference and must outlive the run.
    result_.reset();
    bench_.spawn(run(body, std::move(relative_path), std::move(sha256), size, w));
  }
  std::string finish() {
    // A delivery that never ends gives a text that no test expects, so it fails as a plain
    // mismatch and not as a read of an empty result_.
    if (!bench_.run_until([&] { return result_.has_value(); })) return "still running";
    return describe(*result_);
  }
  std::string deliver(BodySource& body, std::string relative_path, std::string sha256, std::uint64_t size,
                      std::optional<leases::AuthorityWindow> w = std::nullopt) {
    start(body, std::move(relative_path), std::move(sha256), size, w);
    return finish();
  }
  // Delivers `content` in chunks, announcing its own digest and size.
  std::string deliver(const std::string& relative_path, const std::string& content) {
    ScriptedBody body = ScriptedBody::of(content);
    return deliver(body, relative_path, sha256_hex(content), content.size());
  }

  // The temporary files of the write in `folder`: the named ones by name,
  // and the unnamed ones this process holds open by the "#<inode>" the
  // kernel shows for them. Work still queued on the pool (a write's last
  // chunk, which holds a descriptor of its own) is let finish first.
  std::vector<std::string> temporaries(const fs::path& folder) {
    // Each round posts a marker behind the queued work and waits for it; the second round covers
    // work that the first batch queued in turn. This blocks the calling thread, so call it from
    // the test or from a pull hook, not from a task on pool_, which could end up waiting for
    // itself.
    for (int round = 0; round < 2; ++round) {
      std::promise<void> idle;
      asio::post(pool_, [&idle] { idle.set_value(); });
      idle.get_future().wait();
    }
    // A set, because several descriptors may be open on one unnamed file and it must count once.
    std::set<std::string> names;
    if (!fs::exists(folder)) return {};
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".deliver.tmp")) names.insert(name);
    }
    // The link of such a descriptor reads like "<folder>/#123 (deleted)", and the part after the
    // slash, "#123 (deleted)", becomes its name in the list.
    const std::string unnamed = folder.string() + "/#";
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      // Descriptors can close between the listing and the read, so a failed read skips the entry
      // and does not throw.
      std::error_code ec;
      const std::string held = fs::read_symlink(e.path(), ec).string();
      if (!ec && held.starts_with(unnamed) && held.ends_with(" (deleted)")) {
        names.insert(held.substr(folder.string().size() + 1));
      }
    }
    return {names.begin(), names.end()};
  }

  vesk::testing::TempDir tmp_;
  fs::path base_;
  fs::path root_;
  vesk::testing::LoopHarness bench_;
  runtime::BlockingPool pool_{1};
  std::optional<Result<DeliveryDisposition>> result_;
  // Read at each run and not at construction, so a derived fixture can still change it in its own
  // constructor.
  bool unnamed_temp_ = true;

 private:
  // The strings are taken by value because the coroutine goes on after start has returned and its
  // arguments are gone. The body stays a reference that the test keeps alive.
  asio::awaitable<void> run(BodySource& body, std::string relative_path, std::string sha256, std::uint64_t size,
                            std::optional<leases::AuthorityWindow> w) {
    WriteEnvironment env{pool_, bench_.sleeper()};
    env.unnamed_temp = unnamed_temp_;
    // The root as file.deliver holds it.
    Result<file_ops::HeldFileRoot> held = file_ops::hold_file_root(root_, file_ops::AbsentRoot::MakeLast);
    // A root that cannot be held is stored as the outcome like a failed write, so finish ends and
    // shows its message.
    if (!held.ok()) {
      result_.emplace(std::move(held).error());
      co_return;
    }
    env.writer = held->owner;
    // The write gets the bare descriptor of the folder, so `held` has to stay in this frame until
    // the await is over.
    result_.emplace(co_await write_delivered_at(env, held->folder.get(), root_, std::move(relative_path),
                                                std::move(sha256), body, size, w));
  }
};

TEST_F(DeliveryWrite, StreamsIntoANewFileCreatingTheMissingFolders) {
  std::string content;
  // Since 7 is odd, i * 7 runs through all 256 byte values, zero and line ends included, so a
  // text-mode or zero-terminated write would show. 300000 bytes make 74 chunks of up to 4096.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>(i * 7);
  EXPECT_EQ(deliver("a/b/report.pdf", content), "written");
  EXPECT_EQ(read(root_ / "a" / "b" / "report.pdf"), content);
  EXPECT_EQ(temporaries(root_ / "a" / "b"), std::vector<std::string>{});

  // An empty body is a file too.
  EXPECT_EQ(deliver("empty", ""), "written");
  EXPECT_EQ(read(root_ / "empty"), "");
}

// Each chunk races the body against the stall limit; the limit's wait, cut
// as each chunk comes, ends without an exception, which would otherwise be
// unwound through every frame once per chunk of a large file.
TEST_F(DeliveryWrite, ALargeBodyRaisesNoExceptionPerChunk) {
  std::string content(64u << 20, '\0');
  // Marks the start of each 4096-byte block with the low byte of its number, so the content is not
  // one uniform run of zeros.
  for (std::size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(i >> 12);
  ScriptedBody body = ScriptedBody::of(content, 256 * 1024);
  const std::string sha = sha256_hex(content);
  // Read after the content and the digest are made, so that the difference covers the delivery
  // alone.
  const int before = vesk::testing::unwinds_raised();
  EXPECT_EQ(deliver(body, "large.bin", sha, content.size()), "written");
  EXPECT_EQ(vesk::testing::unwinds_raised() - before, 0) << "exceptions raised by a delivery of 256 chunks";
  // 64 MiB in pieces of 256 KiB is 256 chunks, and one more pull finds the end.
  EXPECT_EQ(body.pulls(), 257u);
}

TEST_F(DeliveryWrite, TargetWithTheExpectedBytesIsNotReadAgain) {
  write_file(root_ / "a.txt", "hello");
  ScriptedBody body({ScriptedBody::chunk("hello")});
  // The digest is given in upper case on purpose: the match must not depend on the case of its
  // letters.
  EXPECT_EQ(deliver(body, "a.txt", upper(sha256_hex(std::string_view("hello"))), 5), "already_present");
  EXPECT_EQ(body.pulls(), 0u) << "the body is not read";
  EXPECT_EQ(temporaries(root_), std::vector<std::string>{}) << "no temporary file is made";
}

TEST_F(DeliveryWrite, TargetWithOtherBytesIsNeverReplaced) {
  write_file(root_ / "a.txt", "old bytes");
  std::vector<std::string> during;
  ScriptedBody body({ScriptedBody::chunk("new "), ScriptedBody::chunk("bytes")});
  // Looks at pull 0, when no chunk has been handed over yet: the temporary file is already there
  // before the first byte arrives.
  body.on_pull = [&](std::size_t n) {
    if (n == 0) during = temporaries(root_);
  };
  EXPECT_EQ(deliver(body, "a.txt", sha256_hex(std::string_view("new bytes")), 9),
            "conflict-different-bytes: " + (root_ / "a.txt").string());
  // Two chunks and the end make 3 pulls, so the conflict is reported after the whole body was read
  // and not at the first look at the target.
  EXPECT_EQ(body.pulls(), 3u) << "downloaded and verified before publication";
  EXPECT_EQ(read(root_ / "a.txt"), "old bytes");
  EXPECT_EQ(during.size(), 1u);
  EXPECT_EQ(temporaries(root_), std::vector<std::string>{});
}

TEST_F(DeliveryWrite, PublicationMeetsWhatChangedDuringTheStream) {
  const std::string sha = sha256_hex(std::string_view("payload"));
  // The change runs inside the first pull, after the write has looked at the target and before it
  // publishes. It is captured by copy, since the helper's argument is gone when the pull happens.
  auto during_first_pull = [](std::function<void()> change) {
    ScriptedBody body({ScriptedBody::chunk("payload")});
    body.on_pull = [change](std::size_t n) {
      if (n == 0) change();
    };
    return body;
  };

  // Deleted after the check: published normally.
  write_file(root_ / "gone.txt", "other");
  ScriptedBody deleted = during_first_pull([&] { fs::remove(root_ / "gone.txt"); });
  EXPECT_EQ(deliver(deleted, "gone.txt", sha, 7), "written");
  EXPECT_EQ(read(root_ / "gone.txt"), "payload");

  // Appeared with the same bytes: present.
  ScriptedBody same = during_first_pull([&] { write_file(root_ / "same.txt", "payload"); });
  EXPECT_EQ(deliver(same, "same.txt", sha, 7), "already_present");

  // Appeared with other bytes: never replaced.
  ScriptedBody other = during_first_pull([&] { write_file(root_ / "other.txt", "theirs"); });
  EXPECT_EQ(deliver(other, "other.txt", sha, 7), "conflict-different-bytes: " + (root_ / "other.txt").string());
  EXPECT_EQ(read(root_ / "other.txt"), "theirs");
  EXPECT_EQ(temporaries(root_), std::vector<std::string>{});
}

TEST_F(DeliveryWrite, SizeAndDigestAreEnforced) {
  const std::string sha = sha256_hex(std::string_view("12345"));
  struct Case {
    const char* name;
    std::vector<ScriptedBody::Item> items;
    std::string sha;
    std::string want;
    std::size_t pulls;
  };
  // All cases announce 5 bytes. "123" and "456" reach 6 at the second pull, so the third chunk is
  // not asked for; "12" and "34" reach just 4, and it takes a third pull to learn that nothing
  // follows. The digest case shows that the message repeats the expected digest as it was given,
  // here in upper case, and prints the computed one in lower case.
  const Case cases[] = {
      {"one byte too many fails at that chunk",
       {ScriptedBody::chunk("123"), ScriptedBody::chunk("456"), ScriptedBody::chunk("never asked for")}, sha,
       "size-mismatch: expected 5 got 6", 2},
      {"one byte short fails at the end", {ScriptedBody::chunk("12"), ScriptedBody::chunk("34")}, sha,
       "size-mismatch: expected 5 got 4", 3},
      {"other bytes of the right size", {ScriptedBody::chunk("12346")}, upper(sha),
       "hash-mismatch: expected " + upper(sha) + " got " + sha256_hex(std::string_view("12346")), 2},
      {"a failed transfer", {ScriptedBody::chunk("12"), ScriptedBody::fail()}, sha, "io-error: download stream failed",
       2},
  };
  // All cases share one target and one root, so each failure must leave nothing behind or the next
  // case would start from a different folder.
  for (const Case& c : cases) {
    ScriptedBody body(c.items);
    EXPECT_EQ(deliver(body, "f.bin", c.sha, 5), c.want) << c.name;
    EXPECT_EQ(body.pulls(), c.pulls) << c.name;
    EXPECT_FALSE(fs::exists(root_ / "f.bin")) << c.name;
    EXPECT_EQ(temporaries(root_), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(DeliveryWrite, SilentBodyStallsAfterSixtySeconds) {
  ScriptedBody body({ScriptedBody::chunk("ab"), ScriptedBody::silence()});
  start(body, "f.bin", sha256_hex(std::string_view("abcd")), 4);
  // Time may move only once the second pull is silent and the stall limit is asleep; moved
  // earlier, the limit would start from the later time and the counts below would be off.
  ASSERT_TRUE(bench_.run_until([&] { return bench_.sleeper().sleeping() == 1 && body.pulls() == 2; }));
  EXPECT_EQ(temporaries(root_).size(), 1u);
  // One millisecond short of the 60 s limit the delivery must still be waiting; the next step
  // completes the 60 s.
  bench_.advance(59999ms);
  EXPECT_FALSE(result_.has_value());
  bench_.sleeper().advance(1ms);
  EXPECT_EQ(finish(), "io-error: download stalled");
  EXPECT_EQ(temporaries(root_), std::vector<std::string>{});
  // No timer of the ended delivery may be left asleep.
  EXPECT_EQ(bench_.sleeper().sleeping(), 0u);
}

TEST_F(DeliveryWrite, WindowThatEndsFirstIsReportedAsExpiry) {
  // Silence: the wait is bounded by the window's 30 s, not 60 s.
  ScriptedBody silent({ScriptedBody::silence()});
  start(silent, "f.bin", sha256_hex(std::string_view("x")), 1, window(30s));
  ASSERT_TRUE(bench_.run_until([&] { return bench_.sleeper().sleeping() == 1; }));
  bench_.sleeper().advance(30s);
  EXPECT_EQ(finish(), "authority-lease-expired-mid-stream");
  EXPECT_EQ(temporaries(root_), std::vector<std::string>{});

  // Spent between two chunks: checked before the next one is asked for.
  ScriptedBody slow({ScriptedBody::chunk("a"), ScriptedBody::chunk("b")});
  // Pull 0 uses up the whole 10 s window and still hands over "a". The expiry is then noticed
  // before pull 1, so the count stays at 1.
  slow.on_pull = [&](std::size_t n) {
    if (n == 0) bench_.clock().advance(10s);
  };
  EXPECT_EQ(deliver(slow, "f.bin", sha256_hex(std::string_view("ab")), 2, window(10s)),
            "authority-lease-expired-mid-stream");
  EXPECT_EQ(slow.pulls(), 1u);

  // Spent before the work: nothing is touched.
  const auto spent = window(0ms);
  // This body serves the next three deliveries. The first two end without a pull, so its single
  // chunk is still there for the last one, which writes it to b.txt.
  ScriptedBody unread({ScriptedBody::chunk("a")});
  EXPECT_EQ(deliver(unread, "f.bin", sha256_hex(std::string_view("a")), 1, spent),
            "authority-lease-expired-mid-stream");
  EXPECT_EQ(unread.pulls(), 0u);
  EXPECT_FALSE(fs::exists(root_ / "f.bin"));

  // A match found once the window is spent is not reported as present.
  write_file(root_ / "a.txt", "a");
  // The window is taken before the clock moves, so its 5 s are over when the delivery starts,
  // though the target already holds the right byte.
  auto late = window(5s);
  bench_.clock().advance(5s);
  EXPECT_EQ(deliver(unread, "a.txt", sha256_hex(std::string_view("a")), 1, late),
            "authority-lease-expired-mid-stream");

  // A window with time left delivers.
  EXPECT_EQ(deliver(unread, "b.txt", sha256_hex(std::string_view("a")), 1, window(5s)), "written");
}

// Both ways of holding the download before publication: an unnamed file,
// and the named file where the file system has no unnamed ones.
class DeliveryTemp : public DeliveryWrite, public ::testing::WithParamInterface<bool> {
 protected:
  // The base constructor has set the default by now, and run reads the flag later, so the
  // parameter takes effect for each delivery.
  DeliveryTemp() { unnamed_temp_ = GetParam(); }
};

TEST_P(DeliveryTemp, EachWriteHasItsOwnTemporaryFileWhateverTheTargetsLength) {
  // Names up to the system's 255 bytes deliver; the temporary name does
  // not grow with them.
  std::vector<std::string> seen;
  // 255 bytes is the longest name allowed, so a temporary name formed by adding to the target's
  // would be refused there.
  for (const std::size_t length : {10u, 236u, 255u}) {
    const std::string name(length, 'r');
    ScriptedBody body({ScriptedBody::chunk("x")});
    body.on_pull = [&](std::size_t n) {
      if (n != 0) return;
      const std::vector<std::string> now = temporaries(root_);
      seen.insert(seen.end(), now.begin(), now.end());
    };
    EXPECT_EQ(deliver(body, name, sha256_hex(std::string_view("x")), 1), "written") << length;
    EXPECT_EQ(read(root_ / name), "x");
  }
  // One temporary file per delivery, seen at its first pull; with none seen, or with two at once,
  // the count would not be 3.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 3u) << "three different files";
  if (!GetParam()) {
    for (const std::string& name : seen) EXPECT_TRUE(name.starts_with(".vesk-" + std::to_string(::getpid()) + "-")) << name;
  }
  EXPECT_EQ(temporaries(root_), std::vector<std::string>{});
}

TEST_P(DeliveryTemp, ATemporaryFileReplacedMidDownloadIsNeverPublished) {
  // Someone who may write to the folder renames the temporary file away
  // mid-download and leaves a link to a file elsewhere under its name.
  fs::create_directories(root_);
  write_file(base_ / "secret", "not for the target");
  // Two chunks, so that there is a pull 1 at which the download is under way and its temporary
  // file can be swapped.
  ScriptedBody body({ScriptedBody::chunk("pay"), ScriptedBody::chunk("load")});
  int replaced = 0;
  body.on_pull = [&](std::size_t n) {
    if (n != 1) return;
    for (const auto& e : fs::directory_iterator(root_)) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with(".deliver.tmp")) continue;
      // The file is moved out of the root but stays within the same temporary directory, and the
      // link takes over its exact name. A publication that trusted the name would put the link to
      // "secret" at the target.
      fs::rename(e.path(), base_ / ("stolen-" + std::to_string(replaced++)));
      fs::create_symlink(base_ / "secret", e.path());
    }
  };
  const std::string got = deliver(body, "report.pdf", sha256_hex(std::string_view("payload")), 7);
  EXPECT_FALSE(fs::is_symlink(root_ / "report.pdf"));
  if (GetParam()) {
    EXPECT_EQ(replaced, 0) << "an unnamed file has no name to take";
    EXPECT_EQ(got, "written");
    EXPECT_EQ(read(root_ / "report.pdf"), "payload");
  } else {
    EXPECT_EQ(replaced, 1);
    EXPECT_EQ(got, "io-error: publish target: the temporary file was replaced before publication");
    // symlink_status looks at the entry itself, so a link left at the target would be noticed even
    // if it pointed nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "report.pdf")));
  }
  // Had the download been written through the link, this file would have changed.
  EXPECT_EQ(read(base_ / "secret"), "not for the target");
}

INSTANTIATE_TEST_SUITE_P(Temporaries, DeliveryTemp, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "unnamed" : "named"; });

TEST_F(DeliveryWrite, ALargeTargetOfAnotherSizeIsNeverRead) {
  // A sparse target of 16 GiB: its size already says it holds other bytes
  // (reading it takes over a minute, twice).
  fs::create_directories(root_);
  { std::ofstream(root_ / "big.bin"); }
  // Sets the length without writing data, so the 16 GiB take almost no space. The 64-bit type is
  // needed because 16 << 30 does not fit in 32 bits.
  fs::resize_file(root_ / "big.bin", std::uint64_t{16} << 30);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(deliver("big.bin", "payload"), "conflict-different-bytes: " + (root_ / "big.bin").string());
  // Measured on the real steady clock, as the harness clock does not move by itself. The 5 s are
  // far above what a size check takes and far below a full read.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(fs::file_size(root_ / "big.bin"), std::uint64_t{16} << 30);
}

TEST_F(DeliveryWrite, RootAndFolderRules) {
  fs::create_directory(base_ / "outside");
  fs::create_directory(base_ / "real-root");
  fs::create_directory_symlink(base_ / "real-root", base_ / "linked-root");
  const std::string sha = sha256_hex(std::string_view("x"));
  // Points root_ at the folder under test, from where run takes it, and makes a new body each time
  // because a delivery uses up the single chunk.
  auto attempt = [&](const fs::path& root, const std::string& relative_path) {
    root_ = root;
    ScriptedBody body({ScriptedBody::chunk("x")});
    return deliver(body, relative_path, sha, 1);
  };

  // A missing root whose parent exists is created.
  EXPECT_EQ(attempt(base_ / "new-root", "f"), "written");
  EXPECT_EQ(read(base_ / "new-root" / "f"), "x");
  // With the trailing slash the path's last component is empty, and the folder to create is still
  // the one before it.
  EXPECT_EQ(attempt(base_ / "new-root-slash/", "f"), "written");
  EXPECT_EQ(read(base_ / "new-root-slash" / "f"), "x");

  // The attempts above left root_ at other folders, so it is set back before the tree is built
  // below it.
  root_ = base_ / "root";
  fs::create_directories(root_ / "dir" / "sub");
  fs::create_directory_symlink(base_ / "outside", root_ / "escape");
  fs::create_directory_symlink(root_ / "dir", root_ / "inner");
  fs::create_symlink(base_ / "outside" / "f", root_ / "file-link");
  write_file(root_ / "plain", "x");
  // Links are refused wherever they lead: "inner" stays within the root and is turned down just
  // like "escape", which leaves it. "dir/../f" would also end up inside the root, but the `..`
  // segment alone is enough to refuse it, as is the empty segment in "dir//f". "plain/f" uses a
  // regular file as a folder.
  const struct {
    const char* relative_path;
    std::string want;
  } cases[] = {
      {"escape/f", "root-escape: " + (root_ / "escape").string()},
      {"inner/f", "root-escape: " + (root_ / "inner").string()},
      {"dir/sub", "unsafe-path: target exists but is not a regular file"},
      {"file-link", "root-escape: " + (root_ / "file-link").string()},
      {"plain/f", "root-escape: " + (root_ / "plain").string()},
      {"dir/../f", "unsafe-path: segment `..`"},
      {"dir//f", "unsafe-path: segment ``"},
  };
  for (const auto& c : cases) EXPECT_EQ(attempt(root_, c.relative_path), c.want) << c.relative_path;
  // Following "escape" or "file-link" would have created a file here.
  EXPECT_TRUE(fs::is_empty(base_ / "outside"));
  EXPECT_EQ(attempt(root_, "dir/sub/deeper/f"), "written");
}

TEST(CompareExisting, WholeContentInBoundedReads) {
  vesk::testing::TempDir tmp;
  std::string big(200000, 'z');
  // The odd byte lies three quarters of the way in, so the digest matches only if the reading goes
  // well past the start.
  big[150000] = 'y';
  const fs::path file = tmp.write("big", big);
  fs::create_directory(tmp / "dir");
  fs::create_symlink(file, tmp / "link");
  const std::string sha = sha256_hex(big);
  const platform::fs::HeldFolder folder(
      platform::fd::UniqueFd(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), tmp.path());
  auto compare = [&](const std::string& name, std::string_view expected) {
    // Passes the true size of "big" for each name, so that for "big" itself the digest decides and
    // not the length.
    auto r = compare_existing_at(folder, name, expected, big.size());
    return !r.ok() ? r.error().message() : *r == Comparison::Same ? std::string("same") : std::string("not same");
  };
  EXPECT_EQ(compare("big", upper(sha)), "same");
  EXPECT_EQ(compare("big", sha256_hex(std::string_view("z"))), "not same");
  // The first 63 of the 64 hex digits are right, and a matching beginning must not count as a
  // match.
  EXPECT_EQ(compare("big", sha.substr(0, 63)), "not same");
  const Result<Comparison> longer = compare_existing_at(folder, "big", sha, big.size() + 1);
  ASSERT_TRUE(longer.ok());
  EXPECT_EQ(*longer, Comparison::NotSame) << "another size never holds the expected bytes";
  // A missing name and a folder are ordinary "not same" answers, while a link is an error: it is
  // not followed, even though it points at the very file with the right bytes.
  EXPECT_EQ(compare("missing", sha), "not same");
  EXPECT_EQ(compare("dir", sha), "not same");
  EXPECT_EQ(compare("link", sha), "io-error: read existing: Too many levels of symbolic links");
}

TEST(RemoveTarget, DeletesOnlyAPlainFileBelowTheRoot) {
  vesk::testing::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  const fs::path root = base / "root";
  write_file(root / "a" / "f.txt", "x");
  fs::create_directory(root / "dir");
  fs::create_directory(base / "outside");
  write_file(base / "outside" / "f.txt", "x");
  fs::create_symlink(root / "a" / "f.txt", root / "link");
  fs::create_directory_symlink(base / "outside", root / "escape");
  // Opens the root anew for each call and keeps it open until the removal has returned, since just
  // the bare descriptor is passed on.
  auto remove = [&](const fs::path& r, std::string_view relative_path) {
    const platform::fd::UniqueFd held(::open(r.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto out = remove_target_at(held.get(), r, relative_path);
    return !out.ok() ? out.error().message() : *out == RemoveOutcome::Removed ? std::string("removed") : "absent";
  };
  EXPECT_EQ(remove(root, "a/f.txt"), "removed");
  EXPECT_FALSE(fs::exists(root / "a" / "f.txt"));
  // Removing again is no error, and neither is a missing folder on the way: both count as absent.
  EXPECT_EQ(remove(root, "a/f.txt"), "absent");
  EXPECT_EQ(remove(root, "missing/f.txt"), "absent");
  EXPECT_EQ(remove(root, "dir"), "unsafe-path: target exists but is not a regular file");
  // The file behind this link was removed above, so the link now points nowhere, and it is still
  // refused and not taken for absent.
  EXPECT_EQ(remove(root, "link"), "root-escape: " + (root / "link").string());
  // The message names the whole target here, while a delivery through such a link names the linked
  // folder.
  EXPECT_EQ(remove(root, "escape/f.txt"), "root-escape: " + (root / "escape" / "f.txt").string());
  EXPECT_EQ(remove(root, "../outside/f.txt"), "unsafe-path: segment `..`");
  EXPECT_TRUE(fs::exists(base / "outside" / "f.txt"));
  EXPECT_TRUE(fs::is_directory(root / "dir"));
  // is_symlink looks at the link itself; exists would follow it to the removed file and say false.
  EXPECT_TRUE(fs::is_symlink(root / "link"));
}

}  // namespace
}  // namespace vesk::file_deliver
