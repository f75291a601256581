// The file commands and inspection's file reads and writes on the real
// program, running as root, with roots in the home of one real
// unprivileged user beside the private (0700) home of another. The first
// user re-points a folder above each root at the second's home, as
// themselves; every command through that way is answered with its refusal,
// naming the step, and nothing of the second user's is read, written or
// removed.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/digest/digest.h"
#include "base/text/base64.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/confined_runs.h"
#include "tests/e2e/gateway_replies.h"
#include "tests/e2e/offered_commands.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/as_user.h"
#include "tests/support/temp_dir.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Users of this test program alone, claimed machine-wide for its life.
const uid_t kFirst = own_test_uid(kOtherUserSlot);
const uid_t kSecond = own_test_uid(kSecondOtherUserSlot);
constexpr const char* kDownload = "/bucket/price-list";
const std::string kPriceList = "price list: bread 1.20, milk 0.95\n";

// A lease of the home project "demo" for this device, live for 900 s from
// when it was served.
constexpr const char* kLease =
    R"("authority_lease":{"leaseKind":"deliver-command","projectId":"demo","drovaneRef":"ref-1",)"
    R"("deviceId":"dev-e2e","generation":2,"authorityEpoch":0,"materializationId":null,)"
    R"("issuedAtMs":1000,"notAfterMs":901000},"current_authority":{"currentEpoch":0,"currentGeneration":2,)"
    R"("servedAtMs":5000})";

std::string file_command(const std::string& id, const std::string& kind, const std::string& payload) {
  return R"({"command":{"id":")" + id + R"(","kind":")" + kind + R"(","payload":)" + payload +
         R"(,"project_id":"demo","attempts":0,)" + kLease + "}}";
}

std::string deliver(const std::string& id) {
  return file_command(id, "file.deliver",
                      R"({"deliveryId":"delivery-)" + id + R"(","downloadSessionToken":"download-session-token-0123456789abcdef","rootId":"docs",)"
                      R"("relativePath":"sub/hello.txt","sha256":")" + sha256_hex(kPriceList) +
                          R"(","sizeBytes":)" + std::to_string(kPriceList.size()) + "}");
}

std::string mkdir_of(const std::string& id, const std::string& relative_path) {
  return file_command(id, "file.mkdir",
                      R"({"mutationId":"m-)" + id + R"(","rootId":"docs","relativePath":")" + relative_path + "\"}");
}

std::string remove_delivered(const std::string& id) {
  return file_command(id, "file.remove",
                      R"({"mutationId":"r-)" + id + R"(","rootId":"docs","relativePath":"sub/hello.txt",)"
                      R"("expectedSha256":")" + sha256_hex(kPriceList) +
                          R"(","expectedSizeBytes":)" + std::to_string(kPriceList.size()) + "}");
}

std::string inspection(const std::string& id, const std::string& kind, const std::string& payload) {
  return R"({"command":{"id":")" + id + R"(","kind":")" + kind + R"(","payload":)" + payload +
         R"(,"project_id":"demo","attempts":0}})";
}

void write_owned_file(const fs::path& file, const std::string& bytes, uid_t owner, mode_t mode) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(file.c_str(), mode), 0);
}

void make_folder(const fs::path& folder, uid_t owner, mode_t mode) {
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
  ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
}

// When the file's inode last changed (written, renamed, linked, its mode
// or owner set), read without opening it.
struct timespec changed_at(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return st.st_ctim;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

class HeldRootsE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

  HeldRootsE2e() { ::chmod(base.c_str(), 0755); }

  // The commands the next pulls offer, in order; then nothing.
  void offer(std::vector<std::string> commands) { offered_.offer(std::move(commands)); }

  void serve(const std::string& inbox, const std::string& exports) {
    const std::string assignment =
        R"({"moduleId":"vesk.file-deliver","version":"1.0.0","origin":"platform","projectId":"demo",)"
        R"("moduleConfig":{"roots":[{"rootId":"docs","path":")" + inbox +
        R"(","permissions":["deliver","mkdir"]}]}})";
    gw.route("POST", kConnect,
             FakeReply::json(200, connect_reply_opening({"project_drive", "agent_inspect"},
                                                        R"(,"desired_modules":[)" + assignment +
                                                            R"(],"module_set_revision":1)")));
    gw.route("GET", kPull, offered_.responder());
    gw.route("POST", kComplete, FakeReply::with_status(200));
    gw.route("POST", kFail, FakeReply::with_status(200));
    gw.route("POST", "/devices/state", FakeReply::with_status(204));
    gw.route("POST", "/devices/*/events", FakeReply::with_status(204));
    gw.route("POST", redeem_path("demo"), Responder([this](const RecordedRequest& r) {
               return FakeReply::json(200, RedeemReply::answering(r, gw.base_url() + kDownload).json());
             }));
    gw.route("GET", kDownload, FakeReply::with_status(200, kPriceList));
    dir.write("Vesk/HostAgent/config.json", R"({"inspection":{"enabled":true,"allowed_paths":[")" + exports +
                                                R"("],"max_per_minute":60}})");
  }

  // The body the agent reported for command `id` ("complete: ..." or
  // "fail: ..."), once it did.
  std::string answer_of(const std::string& id) {
    for (int i = 0; i < 300; ++i) {
      for (const char* route : {kComplete, kFail}) {
        for (const RecordedRequest& r : gw.requests_to("POST", route)) {
          if (r.path().find("/commands/" + id + "/") != std::string::npos) {
            return std::string(route == kComplete ? "complete: " : "fail: ") + r.body;
          }
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return "no answer";
  }

  TempDir dir;
  fs::path base = fs::canonical(dir.path());
  OfferedCommands offered_;
  FakeGateway gw;
};

// The first user's Desktop and shop lead to their Inbox and exports; the
// second user's private home holds folders of the same names and a copy of
// the price list delivered to every till. The first user then puts links
// to the second's folders in place of their own Desktop and shop.
TEST_F(HeldRootsE2e, AFolderAboveARootRepointedByItsUserLeadsNoCommandIntoAnothersHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const fs::path first = base / "home-first";
  const fs::path second = base / "home-second";
  const fs::path inbox = first / "Desktop/Inbox";
  const fs::path exports = first / "shop/exports";
  for (const fs::path& f : {first, first / "Desktop", inbox, first / "shop", exports}) make_folder(f, kFirst, 0755);
  write_owned_file(exports / "report.txt", "first's report\n", kFirst, 0644);
  make_folder(second, kSecond, 0700);
  for (const fs::path& f : {second / "Desktop", second / "Desktop/Inbox", second / "Desktop/Inbox/sub",
                            second / "shop", second / "shop/exports"}) {
    make_folder(f, kSecond, 0700);
  }
  const fs::path theirs_copy = second / "Desktop/Inbox/sub/hello.txt";
  const fs::path theirs_report = second / "shop/exports/report.txt";
  write_owned_file(theirs_copy, kPriceList, kSecond, 0600);
  write_owned_file(theirs_report, "second's private report\n", kSecond, 0600);

  serve(inbox.string(), exports.string());
  AgentProcess agent({"daemon"}, agent_env(dir.path(), gw.base_url(), dir.path() / "artifacts",
                                           {"KERNEL_BASE_URL=" + gw.base_url()}));

  // The way intact: the delivery lands in the first user's Inbox, as theirs.
  offer({deliver("c1")});
  const std::string delivered = answer_of("c1");
  ASSERT_NE(delivered.find(R"("disposition":"written")"), std::string::npos) << delivered << agent.err();
  struct stat st {};
  ASSERT_EQ(::stat((inbox / "sub/hello.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kFirst);
  EXPECT_EQ(TempDir::read(inbox / "sub/hello.txt"), kPriceList);

  // The first user re-points both ways at the second's home.
  ASSERT_TRUE(run_as_user(kFirst, kFirst, [&] {
    return ::rename((first / "Desktop").c_str(), (first / "Desktop.away").c_str()) == 0 &&
           ::symlink((second / "Desktop").c_str(), (first / "Desktop").c_str()) == 0 &&
           ::rename((first / "shop").c_str(), (first / "shop.away").c_str()) == 0 &&
           ::symlink((second / "shop").c_str(), (first / "shop").c_str()) == 0;
  }));
  const struct timespec copy_before = changed_at(theirs_copy);
  const struct timespec report_before = changed_at(theirs_report);

  offer({mkdir_of("c2", "made"), deliver("c3"), remove_delivered("c4"),
         inspection("c5", "agent.inspect.fs-read", R"({"path":")" + (exports / "report.txt").string() + "\"}"),
         inspection("c6", "agent.inspect.fs-write", R"({"path":")" + (exports / "report.txt").string() +
                                                        R"(","content_base64":")" + text::encode_base64("lost\n") +
                                                        "\"}")});
  const std::string refused_way =
      "root " + inbox.string() + " refused: link " + (first / "Desktop").string() + " is not owned by root";
  const std::string mkdir = answer_of("c2");
  EXPECT_NE(mkdir.find("file.mkdir.path_rejected: root-escape: " + refused_way), std::string::npos) << mkdir;
  const std::string again = answer_of("c3");
  EXPECT_NE(again.find("file.deliver.path_rejected"), std::string::npos) << again;
  EXPECT_NE(again.find("root-escape: " + refused_way), std::string::npos) << again;
  const std::string removed = answer_of("c4");
  EXPECT_NE(removed.find("file.remove.path_rejected: root-escape: " + refused_way), std::string::npos) << removed;
  EXPECT_EQ(answer_of("c5"), R"(fail: {"error":"root-unusable","terminal":false})");
  EXPECT_EQ(answer_of("c6"), R"(fail: {"error":"root-unusable","terminal":false})");
  // The step is named where the operator looks for it.
  const std::string logged = agent.out() + agent.err();
  EXPECT_NE(logged.find("root " + exports.string() + " refused: link " + (first / "shop").string()),
            std::string::npos)
      << logged;

  // Nothing of the second user's was made, replaced or removed; what the
  // agent sent carries nothing of theirs.
  EXPECT_FALSE(fs::exists(second / "Desktop/Inbox/made"));
  EXPECT_TRUE(same_time(changed_at(theirs_copy), copy_before));
  EXPECT_TRUE(same_time(changed_at(theirs_report), report_before));
  EXPECT_EQ(TempDir::read(theirs_copy), kPriceList);
  EXPECT_EQ(TempDir::read(theirs_report), "second's private report\n");
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(second)) names.push_back(e.path().string());
  EXPECT_EQ(names.size(), 7u) << ::testing::PrintToString(names);
  for (const RecordedRequest& r : gw.requests()) {
    EXPECT_EQ(r.body.find("second's private"), std::string::npos) << r.path();
    EXPECT_EQ(r.body.find(text::encode_base64("second's private report\n")), std::string::npos) << r.path();
  }
}

// A watch root that is a shared sticky folder holds whatever anyone puts
// there: another user's private file planted in it is refused with the
// root, never read or uploaded.
TEST_F(HeldRootsE2e, ASharedStickyWatchRootIsRefusedAndNothingPlantedThereIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const fs::path shared = base / "shared";
  make_folder(shared, 0, 01777);
  const fs::path planted = shared / "front.png";
  ASSERT_TRUE(run_as_user(kSecond, kSecond, [&] {
    std::ofstream(planted) << "second's private picture";
    return ::chmod(planted.c_str(), 0600) == 0;
  }));
  const struct timespec before = changed_at(planted);
  const std::string carrier =
      R"({"moduleId":"vesk.file-watch","version":"1.0.0","origin":"platform","projectId":"demo",)"
      R"("moduleConfig":{"roots":[{"rootId":"r1","path":")" + shared.string() +
      R"(","permissions":["watch"],"allowedFileNames":["front.png"],"debounceMs":250}]}})";
  gw.route("POST", kConnect,
           FakeReply::json(200, connect_reply_opening({"project_drive"}, R"(,"desired_modules":[)" + carrier +
                                                                             R"(],"module_set_revision":1)")));
  gw.route("GET", kPull, FakeReply::with_status(204));
  gw.route("POST", "/devices/state", FakeReply::with_status(204));
  gw.route("POST", "/devices/*/events", FakeReply::with_status(204));
  AgentProcess agent({"daemon"}, agent_env(dir.path(), gw.base_url(), dir.path() / "artifacts",
                                           {"KERNEL_BASE_URL=" + gw.base_url()}));

  const std::string refusal = "watch root " + shared.string() + " refused: folder " + shared.string() +
                              " is writable by group or others";
  // The scan at the start comes before the module set; the next one, a
  // minute later, visits the root.
  bool refused = false;
  for (int i = 0; i < 900 && !refused; ++i) {
    refused = (agent.out() + agent.err()).find(refusal) != std::string::npos;
    if (!refused) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(refused) << agent.out() << agent.err();
  EXPECT_TRUE(gw.requests_to("POST", "/devices/*/project-sessions").empty());
  for (const RecordedRequest& r : gw.requests()) {
    EXPECT_EQ(r.body.find(sha256_hex(std::string_view("second's private picture"))), std::string::npos) << r.path();
  }
  EXPECT_TRUE(same_time(changed_at(planted), before));
}

}  // namespace
}  // namespace vesk::testing
