// A dev-light alignment on the real program, sized by its manifest: the
// gateway double answers both base manifests with one manifest of many
// files, and the agent's memory is read from the kernel while it reads them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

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

// Both manifests are read entry by entry. The command names as its target
// a base the manifest is not, so the agent refuses it right after the two
// reads: its peak, from just before the command, is what the reads cost.
// The agent runs without the address sanitizer's quarantine, which would
// keep every freed block resident and count what the reads freed as held.
TEST(AlignmentE2e, BothManifestsAreReadWithinASmallMultipleOfWhatTheirFilesKeep) {
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  FakeGateway gw;
  const AlignmentRoutes align(gw, kManifestFiles);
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

  AgentProcess agent({"daemon"}, agent_env(base / "state", gw.base_url(), base / "artifacts",
                                           {"VESK_DOCTOR_DISABLED=1", "ASAN_OPTIONS=quarantine_size_mb=0"}));
  // Settled: connected and pulling.
  ASSERT_TRUE(gw.wait_for_requests_to("GET", kPull, 3, 30s)) << agent.out() << agent.err();
  if (!restart_peak_resident_of(agent.pid())) GTEST_SKIP() << "the kernel does not let the peak start over";
  const std::uint64_t before = resident_bytes_of(agent.pid()).value_or(0);
  const std::string other_base(64, 'e');
  gw.script("GET", kPull, {FakeReply::json(200, align.pulled("a1", "demo", other_base)), FakeReply::with_status(204)});
  ASSERT_TRUE(gw.wait_for_requests_to("POST", "/devices/*/commands/a1/fail", 1, 180s)) << agent.out() << agent.err();
  const std::uint64_t peak = peak_resident_bytes_of(agent.pid()).value_or(0);

  const std::string report = gw.requests_to("POST", "/devices/*/commands/a1/fail")[0].body;
  EXPECT_NE(report.find("il manifest della base di DESTINAZIONE non e' quello nominato dal comando (atteso " +
                        other_base + ", ricevuto " + align.manifest_hash() + ")"),
            std::string::npos)
      << report;
  EXPECT_EQ(gw.requests_to("GET", "/s/manifests/*").size(), 2u);
  const std::uint64_t growth = peak > before ? peak - before : 0;
  const std::uint64_t kept = 2 * align.kept_bytes();
  EXPECT_LT(static_cast<double>(growth), kMostTimesKept * static_cast<double>(kept))
      << "the peak rose " << growth << " bytes to keep " << kept << " of two manifests of " << align.manifest_bytes();
}

}  // namespace
}  // namespace vesk::testing
