// The attach handoff: what the discovery probe sends, what each answer does
// to "attach.json", and how the file is put in place.

#include "client-core/dev-light/sandbox/attach_handoff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "client-core/dev-light/sandbox/tests/repointed_folder.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/as_user.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::dev_light::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::FakeGateway;
using testing::FakeReply;
using testing::run_async;
using testing::TempDir;

constexpr char kDiscovery[] = "/api/dev-light/*/discovery/call";

AttachHandoff handoff(std::string workspace_url) {
  AttachHandoff h;
  h.workspace_url = std::move(workspace_url);
  h.project = "p1";
  h.preview_session_id = "ps-1";
  h.token = "preview-token";
  h.expires_at = "2030-01-01T12:00:00Z";
  return h;
}

Result<void> refresh(const fs::path& root, const std::string& workspace_url, std::string project = "p1") {
  return run_async(
      refresh_attach_handoff(root, std::move(project), workspace_url, "ps-1", "preview-token", "2030-01-01T12:00:00Z"));
}

fs::perms permissions(const fs::path& p) { return fs::symlink_status(p).permissions() & fs::perms::mask; }

TEST(AttachHandoff, TheFileIsIndentedJsonInItsFixedMemberOrder) {
  EXPECT_EQ(attach_handoff_text(handoff("http://127.0.0.1:8080")),
            "{\n  \"handoffVersion\": 1,\n  \"authSource\": \"device_grant\",\n"
            "  \"workspaceUrl\": \"http://127.0.0.1:8080\",\n  \"project\": \"p1\",\n"
            "  \"previewSessionId\": \"ps-1\",\n  \"token\": \"preview-token\",\n"
            "  \"expiresAt\": \"2030-01-01T12:00:00Z\"\n}");
}

TEST(AttachHandoff, TheProbeAsksDiscoveryWithThePreviewToken) {
  FakeGateway gw;
  gw.route("POST", kDiscovery, FakeReply::with_status(201));
  TempDir dir;
  const fs::path root = dir / ".vesk/dev-light/a b/workspace";
  ASSERT_TRUE(refresh(root, gw.base_url() + "/", "a b").ok());

  const auto sent = gw.requests_to("POST", kDiscovery);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/api/dev-light/a%20b/discovery/call");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer preview-token");
  EXPECT_EQ(sent[0].body, R"({"kind":"pack","limit":1,"query":""})");
}

TEST(AttachHandoff, EachDiscoveryAnswerWritesRemovesOrLeavesTheFile) {
  const struct {
    unsigned status;
    bool had_file;
    // Absent: no attach.json afterwards; "old": the earlier file untouched;
    // "new": the handoff of this refresh.
    std::optional<std::string> after;
  } cases[] = {
      {200, false, "new"},       {200, true, "new"},         {201, true, "old"},        {201, false, std::nullopt},
      {404, true, std::nullopt}, {404, false, std::nullopt}, {401, true, std::nullopt}, {403, true, std::nullopt},
      {500, true, "old"},        {302, true, "old"},
  };
  for (const auto& c : cases) {
    FakeGateway gw;
    gw.route("POST", kDiscovery, FakeReply::with_status(c.status, "ignored"));
    TempDir dir;
    const fs::path root = dir / "home/.vesk/dev-light/p1/workspace";
    const fs::path attach = dir / "home/.vesk/dev-light/p1/attach.json";
    if (c.had_file) dir.write("home/.vesk/dev-light/p1/attach.json", "old");

    auto refreshed = refresh(root, gw.base_url());
    ASSERT_TRUE(refreshed.ok()) << c.status << " " << refreshed.error().message();
    const std::optional<std::string> expected = !c.after            ? std::nullopt
                                                : *c.after == "old" ? std::optional<std::string>("old")
                                                                    : attach_handoff_text(handoff(gw.base_url()));
    EXPECT_EQ(TempDir::read(attach), expected) << c.status;
    EXPECT_FALSE(fs::exists(dir / "home/.vesk/dev-light/p1/attach.json.tmp")) << c.status;
    if (c.status == 200) {
      EXPECT_EQ(permissions(attach), fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

TEST(AttachHandoff, AnUnreachableDiscoveryChangesNothing) {
  FakeGateway gw;
  gw.route("POST", kDiscovery, FakeReply::close());
  TempDir dir;
  dir.write(".vesk/dev-light/p1/attach.json", "old");
  ASSERT_TRUE(refresh(dir / ".vesk/dev-light/p1/workspace", gw.base_url()).ok());
  EXPECT_EQ(TempDir::read(dir / ".vesk/dev-light/p1/attach.json"), "old");
}

TEST(AttachHandoff, AWorkspaceOutsideTheDevLightLayoutIsRefusedBeforeAnyRequest) {
  FakeGateway gw;
  gw.route("POST", kDiscovery, FakeReply::with_status(200));
  TempDir dir;
  auto refused = refresh(dir / "projects/p1/workspace", gw.base_url());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "expected \xE2\x80\xA6/.vesk/dev-light/<project>/workspace");
  EXPECT_TRUE(gw.requests().empty());
}

TEST(AttachHandoffWrite, ALeftoverTemporaryIsReplacedAndTheFileIsOwnerOnly) {
  TempDir dir;
  // A leftover temporary, even a link to a file elsewhere, is removed, never
  // written through.
  const fs::path elsewhere = dir.write("elsewhere", "keep");
  fs::create_directories(dir / "p1");
  fs::create_symlink(elsewhere, dir / "p1/attach.json.tmp");
  ASSERT_TRUE(write_attach_handoff(dir / "p1/attach.json", handoff("https://u")).ok());
  EXPECT_EQ(TempDir::read(dir / "p1/attach.json"), attach_handoff_text(handoff("https://u")));
  EXPECT_EQ(permissions(dir / "p1/attach.json"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "p1/attach.json.tmp")));
  EXPECT_EQ(TempDir::read(elsewhere), "keep");
}

TEST(AttachHandoffWrite, FailuresNameTheirStepAndLeaveNoTemporary) {
  TempDir dir;
  dir.write("file", "x");
  auto mkdir = write_attach_handoff(dir / "file/p1/attach.json", handoff("https://u"));
  ASSERT_FALSE(mkdir.ok());
  EXPECT_EQ(mkdir.error().message().rfind("mkdir failed: ", 0), 0u) << mkdir.error().message();

  // A folder in the file's place cannot be renamed over.
  fs::create_directories(dir / "p2/attach.json/x");
  auto rename = write_attach_handoff(dir / "p2/attach.json", handoff("https://u"));
  ASSERT_FALSE(rename.ok());
  EXPECT_EQ(rename.error().message().rfind("rename failed: ", 0), 0u) << rename.error().message();
  EXPECT_FALSE(fs::exists(dir / "p2/attach.json.tmp"));

  auto no_parent = write_attach_handoff("attach.json", handoff("https://u"));
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error().message(), "attach path has no parent");
}

// The project's folder, above the workspace, is reached by the trusted way:
// a link its developer put in its place is not followed, so the token is
// never written where the link leads.
TEST(AttachHandoffWrite, AProjectFolderItsDeveloperRePointedIsRefusedAndNothingWrittenThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link away";
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  ASSERT_TRUE(repoint_project_folder(base));
  auto refused = write_attach_handoff(base / "dev/p1/attach.json", handoff("https://u"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "mkdir failed: workspace root " + (base / "dev/p1").string() +
                                           " refused: link " + (base / "dev/p1").string() + " is not owned by root");
  EXPECT_TRUE(fs::is_empty(base / "system"));
}

// As the developer: their project folder moved aside and a link to the
// other user's put in its place.
bool repoint_at_theirs(const TwoHomes& homes) {
  return testing::run_as_user(kDeveloper, kDeveloper, [&] {
    return ::rename(homes.mine.c_str(), (homes.mine.string() + ".real").c_str()) == 0 &&
           ::symlink(homes.theirs.c_str(), homes.mine.c_str()) == 0;
  });
}

// The developer re-points their project folder at another user's while the
// mint runs; the discovery answers 404. The removal goes through the folder
// held, as its owner, never through the link: the other user keeps their
// handoff, and the refusal is told as a refused write is.
TEST(AttachHandoff, AProjectFolderRePointedBeforeA404RemovesNothingOfAnotherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a developer and another user";
  FakeGateway gw;
  gw.route("POST", kDiscovery, FakeReply::with_status(404));
  TempDir dir;
  TwoHomes homes;
  ASSERT_TRUE(two_homes(fs::canonical(dir.path()), homes));
  ASSERT_TRUE(repoint_at_theirs(homes));

  auto refreshed = refresh(homes.mine / "workspace", gw.base_url(), "proj-a");
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error().message(), "remove failed: workspace root " + homes.mine.string() + " refused: link " +
                                             homes.mine.string() + " is not owned by root");
  EXPECT_EQ(TempDir::read(homes.theirs / "attach.json"), "theirs");
}

// The same by a loop of the developer's that swaps their real folder and
// the link as fast as it can, while discovery keeps answering 404.
TEST(AttachHandoff, AProjectFolderSwappedByAnExchangeLoopRemovesNothingOfAnotherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a developer and another user";
  FakeGateway gw;
  gw.route("POST", kDiscovery, FakeReply::with_status(404));
  TempDir dir;
  TwoHomes homes;
  ASSERT_TRUE(two_homes(fs::canonical(dir.path()), homes));
  ASSERT_TRUE(repoint_at_theirs(homes));
  const std::string real = homes.mine.string() + ".real";

  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kDeveloper, kDeveloper, kDeveloper) != 0 ||
        ::setresuid(kDeveloper, kDeveloper, kDeveloper) != 0) {
      ::_exit(2);
    }
    // Ended by the test.
    while (::renameat2(AT_FDCWD, homes.mine.c_str(), AT_FDCWD, real.c_str(), RENAME_EXCHANGE) == 0) {
    }
    ::_exit(1);
  }
  int rounds = 0;
  for (; rounds < 200 && fs::exists(homes.theirs / "attach.json"); ++rounds) {
    (void)refresh(homes.mine / "workspace", gw.base_url(), "proj-a");
  }
  int status = 0;
  const bool swapping = ::waitpid(swapper, &status, WNOHANG) == 0;
  // Once reaped its pid may be another process's: signalled only while it runs.
  if (swapping) {
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, &status, 0);
  }
  EXPECT_TRUE(swapping) << "the swapping loop ended early";
  EXPECT_EQ(TempDir::read(homes.theirs / "attach.json"), "theirs") << "removed in round " << rounds;
}

// The handoff is for the developer's own tools: written as the user the
// project folder belongs to, theirs and readable by them (by them alone).
TEST(AttachHandoffWrite, TheHandoffIsTheDevelopersAndReadableByThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a developer";
  FakeGateway gw;
  gw.route("POST", kDiscovery, FakeReply::with_status(200));
  TempDir dir;
  TwoHomes homes;
  ASSERT_TRUE(two_homes(fs::canonical(dir.path()), homes));
  ASSERT_TRUE(refresh(homes.mine / "workspace", gw.base_url(), "proj-a").ok());

  const fs::path attach = homes.mine / "attach.json";
  struct stat st {};
  ASSERT_EQ(::lstat(attach.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kDeveloper);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(testing::run_as_user(kDeveloper, kDeveloper, [&] {
    const int fd = ::open(attach.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char first = 0;
    const bool read = ::read(fd, &first, 1) == 1 && first == '{';
    ::close(fd);
    return read;
  }));
}

}  // namespace
}  // namespace vesk::dev_light::sandbox
