#include <gtest/gtest.h>

#include "client-core/state-paths/state_paths.h"
#include "host-agent/daemon/daemon.h"
#include "tests/support/log_capture.h"

namespace vesk::daemon {
namespace {

TEST(AgentLogPath, LogFileOnlyWhenItNamesAnExistingPath) {
  const auto exists = [](const std::filesystem::path& p) { return p == "/srv/agent.log"; };
  const auto fallback = state_paths::resolve("logs/agent.log");
  testing::LogCapture logs;
  EXPECT_EQ(resolve_agent_log_path(std::string("/srv/agent.log"), exists), "/srv/agent.log");
  EXPECT_EQ(resolve_agent_log_path(std::nullopt, exists), fallback);
  EXPECT_EQ(resolve_agent_log_path(std::string(), exists), fallback);
  EXPECT_EQ(logs.count("LOG_FILE indica"), 0);
  // Without the default log either, LOG_FILE as written, and no warning.
  EXPECT_EQ(resolve_agent_log_path(std::string("/srv/missing.log"), exists), "/srv/missing.log");
  EXPECT_EQ(logs.count("LOG_FILE indica"), 0);
}

// LOG_FILE naming a missing file while the default log exists: the default,
// with the warning naming both, LOG_FILE's "." and ".." folded.
TEST(AgentLogPath, AMissingLogFileBesideTheDefaultLogIsWarnedWithBothPaths) {
  const auto fallback = state_paths::resolve("logs/agent.log");
  const auto exists = [&](const std::filesystem::path& p) { return p == fallback; };
  testing::LogCapture logs;
  EXPECT_EQ(resolve_agent_log_path(std::string("/srv/./logs/../missing.log"), exists), fallback);
  EXPECT_EQ(logs.count("LOG_FILE indica un file che non esiste — uso il percorso risolto"), 1) << logs.text();
  EXPECT_EQ(logs.count("log_file=/srv/missing.log"), 1) << logs.text();
  EXPECT_EQ(logs.count("risolto=" + fallback.string()), 1) << logs.text();
}

}  // namespace
}  // namespace vesk::daemon
