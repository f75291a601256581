// A dev-light alignment on the real program, sized by its manifest: the
// gateway double answers both base manifests with one manifest of many
// files, and the agent's memory is read from the kernel while it reads them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/agent_process.h"
#include "tests/e2e/gateway_replies.h"
#include "tests/fake-gateway/alignment_routes.h"
#include "tests/fake-gateway/fake_gateway.h"
#include "tests/support/process_cost.h"
#include "tests/support/temp_dir.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// About 3.7 MiB of manifest, read twice: several seconds under the
// sanitizers.
constexpr std::size_t kManifestFiles = 30'000;
// The most the agent's peak may rise over what it keeps of the two
// manifests' files (their paths, digests and sizes as texts): their answers
// are held while read, and each kept file costs its records and the
// allocator's share, red zones included under the sanitizers: about 6
// times here, where reading each answer as a whole tree first rose past 8.
constexpr double kMostTimesKept = 7;
// The most it may rise up to the plan: the two manifests as read, the
// live tree and the plan's entries, which name the manifests' texts
// rather than copying them: about 5 times here, where holding the three
// lists as maps of copied texts beside the plan's own copies rose past 12.
constexpr double kMostTimesKeptToThePlan = 7;

// An agent with the dev-light watch module assigned to a workspace that
// stands on the gateway double's manifest and holds nothing else, settled
// and pulling, its peak resident memory started over.
// The agent runs without the address sanitizer's quarantine, which would
// keep every freed block resident and count what a step freed as held.
class AlignmentE2e : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path base = fs::canonical(dir.path());
  FakeGateway gw;
  AlignmentRoutes align{gw, kManifestFiles};
  std::optional<AgentProcess> agent;
  std::uint64_t before = 0;

  void SetUp() override {
    const fs::path root = base / "ws";
    fs::create_directories(root);
    std::ofstream(root / ".vesk-base-pin.json") << align.pin_file();
    gw.route("POST", kConnect,
             FakeReply::json(200, connect_reply_opening({"devlight_workspace"},
                                                        R"(,"desired_modules":[)" +
                                                            AlignmentRoutes::watch_assignment("demo", root) +
                                                            R"(],"module_set_revision":1)")));
    gw.route("GET", kPull, FakeReply::with_status(204));
    gw.route("POST", "/devices/state", FakeReply::with_status(204));
    gw.route("POST", kFail, FakeReply::with_status(200));
    agent.emplace(std::vector<std::string>{"daemon"},
                  agent_env(base / "state", gw.base_url(), base / "artifacts",
                            {"VESK_DOCTOR_DISABLED=1", "ASAN_OPTIONS=quarantine_size_mb=0"}));
    ASSERT_TRUE(gw.wait_for_requests_to("GET", kPull, 3, 30s)) << agent->out() << agent->err();
    if (!restart_peak_resident_of(agent->pid())) GTEST_SKIP() << "the kernel does not let the peak start over";
    before = resident_bytes_of(agent->pid()).value_or(0);
  }

  // Offers the alignment `id` to `target` and waits for its failure's
  // report, which it gives back; the peak's growth over `before` in
  // `growth`.
  std::string align_and_report(const std::string& id, const std::string& target, std::uint64_t& growth) {
    gw.script("GET", kPull, {FakeReply::json(200, align.pulled(id, "demo", target)), FakeReply::with_status(204)});
    const std::string reported = "/devices/*/commands/" + id + "/fail";
    if (!gw.wait_for_requests_to("POST", reported, 1, 180s)) {
      ADD_FAILURE() << "no report of " << id << "\n" << agent->out() << agent->err();
      return {};
    }
    const std::uint64_t peak = peak_resident_bytes_of(agent->pid()).value_or(0);
    growth = peak > before ? peak - before : 0;
    return gw.requests_to("POST", reported)[0].body;
  }

  std::uint64_t kept() const { return 2 * align.kept_bytes(); }
};

// Both manifests are read entry by entry. The command names as its target
// a base the manifest is not, so the agent refuses it right after the two
// reads: its peak, from just before the command, is what the reads cost.
TEST_F(AlignmentE2e, BothManifestsAreReadWithinASmallMultipleOfWhatTheirFilesKeep) {
  const std::string other_base(64, 'e');
  std::uint64_t growth = 0;
  const std::string report = align_and_report("a1", other_base, growth);
  EXPECT_NE(report.find("il manifest della base di DESTINAZIONE non e' quello nominato dal comando (atteso " +
                        other_base + ", ricevuto " + align.manifest_hash() + ")"),
            std::string::npos)
      << report;
  EXPECT_EQ(gw.requests_to("GET", "/s/manifests/*").size(), 2u);
  EXPECT_LT(static_cast<double>(growth), kMostTimesKept * static_cast<double>(kept()))
      << "the peak rose " << growth << " bytes to keep " << kept() << " of two manifests of "
      << align.manifest_bytes();
}

// From the manifest's base to itself in a workspace that holds none of its
// files: every file is a local deletion the target left alone, so the plan
// names all of them. The project has no armed lane, so the alignment ends
// at the checkpoint, right after the plan: the peak is what the reads, the
// checks and the plan cost together.
TEST_F(AlignmentE2e, TheWholePlanStaysWithinASmallMultipleOfWhatTheManifestsKeep) {
  std::uint64_t growth = 0;
  const std::string report = align_and_report("a2", "", growth);
  EXPECT_NE(report.find("checkpoint dell'overlay non durabile: "), std::string::npos) << report;
  EXPECT_LT(static_cast<double>(growth), kMostTimesKeptToThePlan * static_cast<double>(kept()))
      << "the peak rose " << growth << " bytes to keep " << kept() << " of two manifests of "
      << align.manifest_bytes();
}

}  // namespace
}  // namespace vesk::testing
