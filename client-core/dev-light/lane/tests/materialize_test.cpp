#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "client-core/dev-light/lane/materialize.h"
#include "client-core/dev-light/lane/tests/push_fixture.h"
#include "platform/fd/unique_fd.h"
#include "platform/fs/own_places.h"
#include "tests/support/own_uid.h"
#include "tests/support/run_async.h"
#include "tests/support/process_state.h"

namespace vesk::dev_light::lane::test {
namespace {

using testing::FakeReply;
using testing::GeneratedBody;
using testing::RecordedRequest;

class Materialize : public PushFixture {
 protected:
  // Serves every blob of `files` (path -> content) by its hash.
  void serve(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> by_hash;
    for (const auto& [path, content] : files) by_hash[sha256_hex(content)] = content;
    gw_.route("GET", kBlobs, [by_hash](const RecordedRequest& r) {
      const std::string hash = r.path().substr(r.path().rfind('/') + 1);
      const auto found = by_hash.find(hash);
      return found == by_hash.end() ? FakeReply::with_status(404) : FakeReply::with_status(200, found->second);
    });
  }
  BlobSource source(std::string project = "demo") const { return {client_, gw_.base_url(), std::move(project), "tok"}; }
  Result<void> materialize(const base::SnapshotManifest& manifest, std::uint64_t cap = kMaxBaseBlobBytes) {
    return testing::run_async(materialize_base(source(), pool_, held(root_), root_, manifest, cap));
  }
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  static base::SnapshotManifest
  manifest_of(std::vector<base::SnapshotFile> files) {
    return {kBaseHash, std::move(files)};
  }
};

TEST_F(Materialize, PutsEveryFileInPlaceAndFetchesOnlyWhatIsMissing) {
  const std::map<std::string, std::string> files = {{"a.txt", "A"}, {"dir/sub/b.txt", "B"}, {"c.txt", "C"}};
  serve(files);
  put("c.txt", "C");
  ASSERT_TRUE(materialize(base_of(files)).ok());
  for (const auto& [path, content] : files) EXPECT_EQ(read(path), content) << path;
  const auto fetched = gw_.requests_to("GET", kBlobs);
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_EQ(fetched[0].path(), "/api/dev-light/demo/blobs/" + sha256_hex("A"));
  EXPECT_EQ(fetched[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(fetched[1].path(), "/api/dev-light/demo/blobs/" + sha256_hex("B"));
  // Nothing but the files: no temporary file is left beside them.
  EXPECT_EQ(listing(), (std::vector<std::string>{"a.txt", "c.txt", "dir"}));
}

TEST_F(Materialize, TheSlugAndTheHashTravelAsOneEncodedSegmentEach) {
  gw_.route("GET", "/api/dev-light/*/blobs/*", FakeReply::with_status(404));
  const auto out = testing::run_async(
      materialize_base(source("de mo/x"), pool_, held(root_), root_, manifest_of({{"a.txt", "x/../y", 1}}),
                       kMaxBaseBlobBytes));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(gw_.requests_to("GET", "/api/dev-light/*/blobs/*").at(0).path(),
            "/api/dev-light/de%20mo%2Fx/blobs/x%2F..%2Fy");
}

TEST_F(Materialize, PathsABaseMayNotNameAreRefusedBeforeAnyRequest) {
  serve({{"x", "X"}});
  for (const std::string path : {".git/hooks/x", "./.git/hooks/x", ".git", ".vesk-base-pin.json",
                                 ".vesk-base-pin.json.tmp", ".vesk-align-journal.json", "../x", "a/../../x", "/etc/x",
                                 "a\\b", "C:x", "", "./", "a/\x01", "a/", "ok/./x", "a//b", "./a", "."}) {
    const auto out = materialize(manifest_of({{path, sha256_hex("X"), 1}}));
    ASSERT_FALSE(out.ok()) << path;
    EXPECT_EQ(out.error().message(), "unsafe base path from server: " + path);
  }
  // A path deeper or longer than the limits would be built however deep it
  // is; the text says which limit and shows its beginning only.
  std::string deep;
  for (int i = 0; i < 19'500; ++i) deep += "a/";
  deep += "x";
  const auto too_deep = materialize(manifest_of({{deep, sha256_hex("X"), 1}}));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().message(), "unsafe base path from server (19501 components deep, beyond the limit of "
                                        "128): " + deep.substr(0, 200) + "\xE2\x80\xA6");
  const auto too_long = materialize(manifest_of({{std::string(5000, 'x'), sha256_hex("X"), 1}}));
  ASSERT_FALSE(too_long.ok());
  EXPECT_TRUE(too_long.error().message().starts_with(
      "unsafe base path from server (5000 bytes long, beyond the limit of 4096): xxx"))
      << too_long.error().message();
  EXPECT_TRUE(gw_.requests_to("GET", kBlobs).empty());
  EXPECT_TRUE(listing().empty());
  // Names that only start like the skipped ones are ordinary files.
  serve({{".github/x", "X"}, {".gitignore", "X"}});
  EXPECT_TRUE(materialize(manifest_of({{".github/x", sha256_hex("X"), 1}, {".gitignore", sha256_hex("X"), 1}})).ok());
}

TEST_F(Materialize, ABlobPastTheCapOrOfOtherContentIsNeverPutInPlace) {
  constexpr std::uint64_t kCap = 1000;
  const auto generated = [](std::uint64_t size, bool chunked) {
    GeneratedBody body;
    body.size = size;
    body.piece_bytes = 300;
    body.chunked = chunked;
    return FakeReply::generated_body(body);
  };
  const struct {
    std::string name;
    FakeReply reply;
    std::uint64_t size;
    std::string sha256;  // the manifest's hash
    std::string error;   // empty: put in place
  } cases[] = {
      {"exactly the cap", generated(kCap, false), kCap,
       testing::generated_sha256(kCap), ""},
      {"exactly the cap, no length announced", generated(kCap, true), kCap,
       testing::generated_sha256(kCap), ""},
      {"one byte more", generated(kCap + 1, false), kCap + 1,
       testing::generated_sha256(kCap + 1),
       "base blob " + testing::generated_sha256(kCap + 1) +
           " exceeds the 1000-byte cap"},
      {"one byte more, no length announced", generated(kCap + 1, true),
       kCap + 1, testing::generated_sha256(kCap + 1),
       "base blob " + testing::generated_sha256(kCap + 1) +
           " exceeds the 1000-byte cap"},
      {"other content", FakeReply::with_status(200, "not it"), 6,
       sha256_hex("it"), "base blob content-address mismatch: f.bin"},
      {"refused", FakeReply::with_status(403, "no"), 1, sha256_hex("it"),
       "base blob " + sha256_hex("it") + " 403 Forbidden"},
      {"no answer", FakeReply::close(), 1, sha256_hex("it"),
       "base blob request failed: …"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    gw_.route("GET", kBlobs, c.reply);
    const auto out = materialize(manifest_of({{"f.bin", c.sha256, c.size}}), kCap);
    if (c.error.empty()) {
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().message();
      EXPECT_EQ(read("f.bin"), testing::generated_bytes(0, c.size)) << c.name;
      continue;
    }
    ASSERT_FALSE(out.ok()) << c.name;
    if (c.error.ends_with("…")) {
      EXPECT_TRUE(out.error().message().starts_with(c.error.substr(0, c.error.size() - 3))) << out.error().message();
    } else {
      EXPECT_EQ(out.error().message(), c.error) << c.name;
    }
    EXPECT_TRUE(listing().empty()) << c.name;
  }
}

// Nothing that stands at a base path is replaced, whether it was there
// before (a file of other content, a folder) or appeared while its blob was
// on the way; and a secret the walk never measures is never written.
TEST_F(Materialize, WhatStandsIsKeptAndSecretsAreNeverWritten) {
  const std::map<std::string, std::string> files = {
      {"a.txt", "A"}, {"b.txt", "B"}, {"c", "C"}, {"late.txt", "L"}, {".env.local", "E"}, {"d/.ssh/id_rsa", "K"}};
  serve(files);
  gw_.route("GET", std::string("/api/dev-light/demo/blobs/") + sha256_hex("L"), [this](const RecordedRequest&) {
    put("late.txt", "written meanwhile");
    return FakeReply::with_status(200, "L");
  });
  put("b.txt", "mine");
  fs::create_directories(root_ / "c" / "inner");

  const auto out = materialize(base_of(files));

  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(read("a.txt"), "A");
  EXPECT_EQ(read("b.txt"), "mine");
  EXPECT_TRUE(fs::is_directory(root_ / "c" / "inner"));
  EXPECT_EQ(read("late.txt"), "written meanwhile");
  EXPECT_FALSE(fs::exists(root_ / ".env.local"));
  EXPECT_FALSE(fs::exists(root_ / "d"));
  std::vector<std::string> fetched;
  for (const auto& r : gw_.requests_to("GET", kBlobs)) fetched.push_back(r.path().substr(r.path().rfind('/') + 1));
  std::sort(fetched.begin(), fetched.end());
  std::vector<std::string> expected = {sha256_hex("A"), sha256_hex("L")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(fetched, expected);
  EXPECT_EQ(listing(), (std::vector<std::string>{"a.txt", "b.txt", "c", "late.txt"}));
}

// A workspace that is a home holds the agent's own places: a base file in
// the coding tool's login folder (there or still to be made), or at the name
// of a file of the agent's, is neither read nor written, nor fetched; the
// rest of the base comes.
TEST_F(Materialize, NothingIsReadOrWrittenInTheAgentsOwnPlaces) {
  const std::map<std::string, std::string> files = {
      {"a.txt", "A"}, {".claude/settings.json", "S"}, {"later/login/x.json", "X"}, {"agent.json", "J"}};
  serve(files);
  put(".claude/other.json", "kept");
  put("agent.json", "the agent's");
  auto places = std::make_shared<platform::fs::OwnPlaces>();
  places->add_folder(root_ / ".claude");
  places->add_folder(root_ / "later" / "login");
  places->add_file(root_ / "agent.json");
  platform::fs::install_own_places(places);
  struct Installed {
    ~Installed() { platform::fs::install_own_places(nullptr); }
  } installed;

  const auto out = materialize(base_of(files));

  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(read("a.txt"), "A");
  EXPECT_FALSE(fs::exists(root_ / ".claude" / "settings.json"));
  EXPECT_FALSE(fs::exists(root_ / "later"));
  EXPECT_EQ(read("agent.json"), "the agent's");
  const auto fetched = gw_.requests_to("GET", kBlobs);
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].path(), "/api/dev-light/demo/blobs/" + sha256_hex("A"));
}

// The coding tool's login folder renamed onto a folder the materialisation
// has just made, between the judgement of the way and the file's landing:
// the file lands in the folder that was judged or nowhere, never in the
// agent's own place, and the rest of the base comes.
TEST_F(Materialize, AnOwnPlaceSwappedOntoTheWayIsNeverWritten) {
  const std::map<std::string, std::string> files = {{"a.txt", "A"}, {"later/x.json", "X"}};
  serve(files);
  fs::create_directories(root_);
  put(".claude/.credentials.json", "the agent's login");
  auto places = std::make_shared<platform::fs::OwnPlaces>();
  places->add_folder(root_ / ".claude");
  platform::fs::install_own_places(places);
  struct Installed {
    ~Installed() {
      platform::fs::install_own_places(nullptr);
      set_after_mkdir_for_test({});
    }
  } installed;
  bool swapped = false;
  set_after_mkdir_for_test([&](int folder_fd, const std::string& name) {
    if (swapped || name != "later") return;
    swapped = ::renameat(folder_fd, ".claude", folder_fd, name.c_str()) == 0;
  });

  const auto out = materialize(base_of(files));

  ASSERT_TRUE(swapped);
  EXPECT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(read("a.txt"), "A");
  // The login folder now stands at "later": it holds its own file alone.
  EXPECT_FALSE(fs::exists(root_ / "later" / "x.json"));
  EXPECT_EQ(read("later/.credentials.json"), "the agent's login");
}

// A link (or a file) standing where the base has a folder is neither
// followed nor replaced: what stands stays, the base files below it are
// left out, and the rest of the base is put in place.
TEST_F(Materialize, ALinkInTheWayIsNotFollowed) {
  serve({{"d/a.txt", "A"}, {"f/b.txt", "B"}, {"c.txt", "C"}});
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, root_ / "d");
  tmp_.write(fs::relative(root_ / "f", tmp_.path()).string(), "a file");
  const auto out = materialize(base_of({{"d/a.txt", "A"}, {"f/b.txt", "B"}, {"c.txt", "C"}}));
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::is_symlink(root_ / "d"));
  EXPECT_EQ(testing::TempDir::read(root_ / "f"), "a file");
  EXPECT_EQ(testing::TempDir::read(root_ / "c.txt"), "C");
}

// The service runs with a private umask (0077). What a base puts into a
// workspace is still the workspace owner's to read and change: the root's
// owner and group, 0644 and 0755; folders made on the way to a missing
// root (as a push reaches it) belong to the owner of the folder they are
// made in.
TEST_F(Materialize, WhatIsWrittenBelongsToTheWorkspacesOwnerWhateverTheUmask) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const std::map<std::string, std::string> files = {{"a.txt", "A"}, {"dir/sub/b.txt", "B"}};
  serve(files);
  const fs::path home = tmp_.path() / "home";
  fs::create_directories(home);
  const uid_t developer = testing::own_test_uid(0);
  ASSERT_EQ(::chown(home.c_str(), developer, developer), 0);
  root_ = home / "dev" / "ws";  // missing: made by the materialisation

  std::optional<testing::ScopedUmask> closed(std::in_place, 077);
  const PushFolder root = held(root_);
  ASSERT_NE(root, nullptr);
  const Result<void> begun = begin_materialization(*root, base::BaseRef{kBaseHash, std::nullopt, std::nullopt});
  const Result<void> out = materialize(base_of(files));
  closed.reset();
  ASSERT_TRUE(begun.ok()) << begun.error().message();
  ASSERT_TRUE(out.ok()) << out.error().message();
  const struct {
    fs::path path;
    mode_t mode;
  } cases[] = {{home / "dev", 0755},     {root_, 0755},           {root_ / "a.txt", 0644},
               {root_ / "dir", 0755},    {root_ / "dir/sub", 0755}, {root_ / "dir/sub/b.txt", 0644}};
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::lstat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path;
    EXPECT_EQ(st.st_uid, developer) << c.path;
    EXPECT_EQ(st.st_gid, developer) << c.path;
  }
}

// A mark holds the base the gateway named, whose texts it chooses: one its
// reader would refuse is not written (the materialisation does not start),
// and a sound mark on disk stays readable.
TEST_F(Materialize, AMarkPastWhatItsReaderTakesIsNotWritten) {
  fs::create_directories(root_);
  const PushFolder root = held(root_);
  ASSERT_NE(root, nullptr);
  const base::BaseRef sound{kBaseHash, std::nullopt, "2026-01-02T03:04:05Z"};
  ASSERT_TRUE(begin_materialization(*root, sound).ok());
  const Result<void> heavy = begin_materialization(*root, base::BaseRef{kBaseHash, std::nullopt,
                                                                         std::string(250 * 1024, 't')});
  ASSERT_FALSE(heavy.ok());
  EXPECT_NE(heavy.error().message().find("its reader takes"), std::string::npos) << heavy.error().message();
  const Result<std::optional<base::BaseRef>> mark = read_materializing_mark(*root);
  ASSERT_TRUE(mark.ok()) << mark.error().message();
  EXPECT_EQ(*mark, std::optional<base::BaseRef>(sound));
}

// The file being written, seen through this process's descriptors: an
// unnamed file of `folder` ("<folder>/#<inode> (deleted)"), and its size.
std::optional<std::uint64_t> unnamed_file_size(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (ec || !target.starts_with(folder.string() + "/#") || !target.ends_with(" (deleted)")) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) return static_cast<std::uint64_t>(st.st_size);
  }
  return std::nullopt;
}

TEST_F(Materialize, AFileHalfWrittenIsNowhereInTheWorkspace) {
  constexpr std::uint64_t kSize = 1 << 20;
  constexpr std::uint64_t kHalf = kSize / 2;
  GeneratedBody body;
  body.size = kSize;
  body.piece_bytes = 64 * 1024;
  body.pause_at = kHalf;  // until the gateway stops
  gw_.route("GET", kBlobs, FakeReply::generated_body(body));

  boost::asio::io_context ctx;
  boost::asio::cancellation_signal cancel;
  const base::BaseManifest manifest = manifest_of({{"big.bin", testing::generated_sha256(kSize), kSize}});
  bool ended = false;
  boost::asio::co_spawn(ctx, materialize_base(source(), pool_, held(root_), root_, manifest, kMaxBaseBlobBytes),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr, const Result<void>&) { ended = true; }));
  std::thread runner([&] { ctx.run(); });

  // Wait (bounded) until half of the body sits in the file being written.
  std::optional<std::uint64_t> written;
  for (int i = 0; i < 1000 && written != kHalf; ++i) {
    written = unnamed_file_size(root_);
    if (written != kHalf) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(written, kHalf);
  // What a crash at this moment would leave: nothing under any name.
  EXPECT_TRUE(listing().empty());

  boost::asio::post(ctx, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  runner.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(listing().empty());
  EXPECT_EQ(unnamed_file_size(root_), std::nullopt);
}

// The developer who owns the workspace keeps folders of root's there
// (private, 0700: a container's data, a "sudo npm install") and renames one
// onto each name the materialisation has just made, before it is opened:
// none of them changes owner or mode, and nothing is written into them.
TEST_F(Materialize, FoldersOfRootRenamedOntoNewNamesKeepTheirOwnerAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own folders the developer cannot";
  const std::map<std::string, std::string> files = {{"a/x.txt", "X"}, {"b/y.txt", "Y"}, {"c/z.txt", "Z"}};
  serve(files);
  ASSERT_EQ(::chown(root_.c_str(), testing::own_test_uid(0), testing::own_test_uid(0)), 0);
  std::map<ino_t, std::string> roots_folders;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "roots-" + std::to_string(i);
    fs::create_directory(root_ / name);
    put(name + "/keep", "root's");
    ASSERT_EQ(::chmod((root_ / name).c_str(), 0700), 0);
    struct stat st {};
    ASSERT_EQ(::stat((root_ / name).c_str(), &st), 0);
    roots_folders[st.st_ino] = name;
  }
  int renamed = 0;
  set_after_mkdir_for_test([&](int folder_fd, const std::string& name) {
    if (renamed == 3) return;
    const std::string from = "roots-" + std::to_string(renamed);
    if (::renameat(folder_fd, from.c_str(), folder_fd, name.c_str()) == 0) ++renamed;
  });
  const Result<void> out = materialize(base_of(files));
  set_after_mkdir_for_test({});

  EXPECT_GE(renamed, 1);
  std::size_t found = 0;
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    if (!roots_folders.contains(st.st_ino)) continue;
    ++found;
    EXPECT_EQ(st.st_uid, 0u) << e.path();
    EXPECT_EQ(st.st_mode & 07777, 0700u) << e.path();
    std::size_t entries = 0;
    for (const auto& inside : fs::directory_iterator(e.path())) {
      EXPECT_EQ(inside.path().filename(), "keep");
      ++entries;
    }
    EXPECT_EQ(entries, 1u) << e.path();
  }
  EXPECT_EQ(found, 3u);
  // The first folder of root's under a base name ends the materialisation.
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "mkdir " + (root_ / "a").string() + ": Permission denied");
}

// Texts name the workspace root as configured, not the name the push reaches
// it by, and a path too long for a reader is cut.
TEST_F(Materialize, TextsNameTheConfiguredRootAndAreCut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the workspace to another user";
  const std::string deep = std::string(150, 'd') + "/" + std::string(150, 'e') + "/f.txt";
  serve({{deep, "G"}});
  // A workspace its owner may not write into: the first file fails.
  ASSERT_EQ(::chown(root_.c_str(), testing::own_test_uid(0), testing::own_test_uid(0)), 0);
  ASSERT_EQ(::chmod(root_.c_str(), 0500), 0);
  const Result<void> out = testing::run_async(
      materialize_base(source(), pool_, held(root_), "/home/dev/ws", base_of({{deep, "G"}}), kMaxBaseBlobBytes));
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_FALSE(out.ok());
  const std::string shown = ("/home/dev/ws/" + deep).substr(0, 200) + "\xE2\x80\xA6";
  EXPECT_TRUE(out.error().message().starts_with("write " + shown + ": ")) << out.error().message();
  EXPECT_EQ(out.error().message().find("/proc/"), std::string::npos);
}

}  // namespace
}  // namespace vesk::dev_light::lane::test
