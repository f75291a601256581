/*
 * Runs the probe coroutine on a test loop whose clock moves only when a test advances it, and
 * judges it by the captured log text. A probe test puts a log capture in place, starts the probe,
 * waits until it sleeps in its start delay, advances the clock and then runs the loop until the
 * coroutine sets its end flag. The checks themselves run on real pool threads, so moving the clock
 * is not enough: the loop has to be run until their answers arrive. The last test calls the folder
 * check directly, with no loop.
 */
#include "host-agent/allowed-paths/allowed_paths_probe.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <stdexcept>

#include "tests/support/log_capture.h"
#include "tests/support/loop_harness.h"
#include "tests/support/temp_dir.h"

namespace vesk::allowed_paths {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inspection_policy::SharedInspectionPolicy policy_with(std::vector<std::string> paths) {
  // The disabled policy: the probe looks at the paths whatever the flag says.
  auto policy = inspection_policy::InspectionPolicy::disabled();
  policy.allowed_paths = std::move(paths);
  return std::make_shared<inspection_policy::InspectionPolicyHandle>(std::move(policy));
}

// Keeps only the lines that carry the probe's shared prefix, so that unrelated log output cannot
// shift the indices the tests compare with the path list.
std::vector<std::string> probe_lines(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  std::istringstream lines(logs.text());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("sonda percorsi consentiti") != std::string::npos) out.push_back(line);
  }
  return out;
}

struct Probe {
  testing::LoopHarness bench;
  // Two threads matter for the hanging check: it blocks one of them, and the other still serves
  // the next paths. With a single thread their jobs would queue behind the blocked one.
  runtime::BlockingPool pool{2};
  bool ended = false;

  // The pack is either empty or a single check, which selects between the two overloads of the
  // probe.
  template <typename... Check>
  void start(inspection_policy::SharedInspectionPolicy policy, Check... check) {
    // The coroutine uses this object's pool, sleeper and end flag through `this`, so the Probe
    // must stay in place while it runs.
    bench.spawn([this, policy, check...]() -> asio::awaitable<void> {
      co_await allowed_paths_probe(policy, pool, bench.sleeper(), check...);
      ended = true;
    });
    // The clock may move only once the delay is registered. Advancing earlier would leave the
    // probe to start its 20 s sleep from the later time.
    ASSERT_TRUE(bench.run_until([&] { return bench.sleeper().sleeping() == 1; }));
  }
};

TEST(AllowedPathsProbe, ReadableMissingAndPlainFileInListOrderAfterTheStartDelay) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "shared");
  const auto file = dir.write("note.txt", "x");
  const std::string readable = (dir / "shared").string();
  const std::string missing = (dir / "gone").string();
  testing::LogCapture logs;
  Probe probe;
  probe.start(policy_with({readable, missing, file.string()}));

  // 19999 ms and then 1 ms make exactly the 20 s of kStartDelay, so both sides of the boundary are
  // tested.
  probe.bench.advance(19999ms);
  EXPECT_TRUE(probe_lines(logs).empty()) << "nothing before 20 s";
  probe.bench.advance(1ms);
  ASSERT_TRUE(probe.bench.run_until([&] { return probe.ended; }));

  const auto lines = probe_lines(logs);
  ASSERT_EQ(lines.size(), 3u) << logs.text();
  EXPECT_NE(lines[0].find(" INFO vesk_drovane_host_agent_nq: sonda percorsi consentiti: leggibile percorso=" +
                          readable),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" WARN vesk_drovane_host_agent_nq: sonda percorsi consentiti: esiste ma NON e' leggibile"),
            std::string::npos);
  EXPECT_NE(lines[1].find(missing), std::string::npos);
  EXPECT_NE(lines[1].find("No such file or directory"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" WARN "), std::string::npos);
  // A missing path and a plain file end in the same message, since both are listings that failed;
  // only the system's text in `errore` tells them apart.
  EXPECT_NE(lines[2].find("esiste ma NON e' leggibile percorso=" + file.string()), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("Not a directory"), std::string::npos) << lines[2];
}

TEST(AllowedPathsProbe, EmptyListEndsWithoutALine) {
  testing::LogCapture logs;
  Probe probe;
  probe.start(policy_with({}));
  probe.bench.advance(20s);
  ASSERT_TRUE(probe.bench.run_until([&] { return probe.ended; }));
  // Compares the whole captured text, not just the probe's own lines: an empty list must leave the
  // log untouched.
  EXPECT_EQ(logs.text(), "");
}

TEST(AllowedPathsProbe, PathsAreReadWhenTheDelayEndsNotAtSpawn) {
  testing::LogCapture logs;
  auto policy = policy_with({});
  Probe probe;
  probe.start(policy);
  // A reload during the delay puts its list in force before the probe reads it.
  auto reloaded = inspection_policy::InspectionPolicy::disabled();
  reloaded.allowed_paths = {"/"};
  // The probe and the test share one policy handle, so a replacement made while the probe sleeps
  // is what it reads at 20 s.
  probe.bench.spawn(policy->replace(reloaded));
  probe.bench.advance(20s);
  ASSERT_TRUE(probe.bench.run_until([&] { return probe.ended; }));
  EXPECT_EQ(logs.count("sonda percorsi consentiti: leggibile percorso=/"), 1);
}

TEST(AllowedPathsProbe, HangingCheckTimesOutAfterFiveSecondsAndTheNextPathIsChecked) {
  testing::LogCapture logs;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The probe copies the check into each job and std::function needs a copyable callable, hence a
  // shared_future and not a plain future.
  FolderCheck check = [released](const std::string& path) -> Result<void> {
    if (path == "//unreachable/share") released.wait();  // held until the test ends
    if (path == "/broken") throw std::runtime_error("listing blew up");
    return ok();
  };
  Probe probe;
  // Lets the held job go even when an assertion ends the test early, before
  // the pool's destructor waits for it.
  struct Release {
    std::promise<void>& promise;
    ~Release() {
      try {
        // On the normal path the test has already set the promise, so this second call throws;
        // letting that leave a destructor would terminate the process.
        promise.set_value();
      } catch (const std::future_error&) {
      }
    }
  } guard{release};
  probe.start(policy_with({"//unreachable/share", "/broken", "/ok"}), check);
  probe.bench.advance(20s);
  // The probe waits on the hanging check with a 5 s limit.
  ASSERT_TRUE(probe.bench.run_until([&] { return probe.bench.sleeper().sleeping() == 1; }));
  probe.bench.advance(4999ms);
  EXPECT_TRUE(probe_lines(logs).empty());
  // Reaches the 5000 ms limit. The two remaining paths answer at once, so the clock need not move
  // again before the probe ends.
  probe.bench.advance(1ms);
  ASSERT_TRUE(probe.bench.run_until([&] { return probe.ended; }));
  guard.promise.set_value();
  probe.pool.join();  // the abandoned job finishes; its late answer goes nowhere

  const auto lines = probe_lines(logs);
  ASSERT_EQ(lines.size(), 3u) << logs.text();
  EXPECT_NE(lines[0].find(" WARN vesk_drovane_host_agent_nq: sonda percorsi consentiti: NESSUNA RISPOSTA in 5s — "
                          "su macOS e' quasi sempre un permesso di sistema in attesa. Concedere l'accesso al binario "
                          "in Impostazioni di Sistema → Privacy → File e cartelle. percorso=//unreachable/share"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" WARN vesk_drovane_host_agent_nq: sonda percorsi consentiti: errore interno "
                          "percorso=/broken errore=listing blew up"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("leggibile percorso=/ok"), std::string::npos);
}

TEST(AllowedPathsProbe, CheckListableOpensFoldersOnly) {
  testing::TempDir dir;
  EXPECT_TRUE(check_listable(dir.path().string()).ok());
  const auto file = dir.write("f", "");
  EXPECT_EQ(check_listable(file.string()).error().message(), "Not a directory");
  EXPECT_EQ(check_listable((dir / "none").string()).error().message(), "No such file or directory");
  // An embedded NUL must not shorten the path to its readable prefix.
  EXPECT_FALSE(check_listable(dir.path().string() + std::string("\0x", 2)).ok());
}

}  // namespace
}  // namespace vesk::allowed_paths
