#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "base/digest/digest.h"
#include "base/text/utf8.h"
#include "client-core/command/logged_id.h"
#include "client-core/health/health_file.h"
#include "client-core/session/core_error.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_data.h"

namespace vesk::health {
namespace {

using testing::TempDir;

std::string read_data(const std::string& name) {
  std::ifstream in(vesk::testing::test_data_dir().string() + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The snapshot written as `name` of the folder `dir`, held as the agent
// holds its health file's folder.
Result<void> write_in(const std::filesystem::path& dir, const std::string& name, const HealthSnapshot& snapshot) {
  auto folder = platform::fs::HeldFolder::open_by_name(dir);
  if (!folder.ok()) return std::move(folder).error();
  return write_snapshot(*folder, name, snapshot);
}

HealthSnapshot fresh() { return HealthSnapshot::fresh("host-agent", "1.8.18", "dev-1", std::nullopt); }

// Every key present, so the golden file shows the whole order.
HealthSnapshot everything() {
  HealthSnapshot s = HealthSnapshot::fresh("host-agent", "1.8.18", "dev-1", "cassa-2");
  s.connected = true;
  s.begin_cycle("2025-01-02T03:04:05Z", true);
  s.record_pull_ok("2025-01-02T03:04:04Z");
  s.record_pull_failure("2025-01-02T03:04:06Z", "network error: timed out");
  s.record_command_taken("2025-01-02T03:04:07Z", "cmd-9", "print.escpos");
  s.record_completion_reported();
  s.record_failure_reported();
  s.allowed_project_ids = {"p-a", "p-b"};
  s.policy_status_by_project = {{"p-b", "missing_deployment_policy"}, {"p-a", "ok"}};
  s.home_project_id = "p-a";
  s.unsatisfiable_password_capabilities = {"print_agent"};
  s.unsatisfiable_consent_capabilities = {"agent_inspect", "remote_assist"};
  ModuleHealthEntry full{"running", "2.0.1", "ok \"quoted\"", "2025-01-01T00:00:00Z", true, 4, 1,
                         "mod.fiscal", "p-a"};
  ModuleHealthEntry bare{"consent_required", "0.3.0", std::nullopt, std::nullopt, false, 0, 0,
                         std::nullopt, std::nullopt};
  s.module_health_by_id = {{"mod.fiscal@2.0.1", full}, {"mod.a@0.3.0", bare}};
  s.dev_light_push_status = "p-a: idle · p-b: pushing";
  s.dev_light_push_status_by_project = {{"p-a", "idle"}, {"p-b", "pushing"}};
  s.outbox_overflow_dropped_total = 0;
  s.outbox_pending_len = 3;
  s.run_journal_fault = "damaged";
  s.run_journal_file = "/var/lib/vesk/run-journal.jsonl";
  return s;
}

TEST(HealthFile, FreshSnapshotMatchesTheGoldenFile) {
  TempDir dir;
  ASSERT_TRUE(write_in(dir.path(), "health.json", fresh()).ok());
  const auto text = TempDir::read(dir / "health.json");
  EXPECT_EQ(text, read_data("health-fresh.golden.json"));
  EXPECT_NE(text->find("\"unsatisfiable_consent_capabilities\": []"), std::string::npos);
  EXPECT_NE(text->find("\"station\": null"), std::string::npos);
  EXPECT_EQ(text->find("consecutive_poll_failures"), std::string::npos);
  EXPECT_EQ(text->find("outbox_pending_len"), std::string::npos);
  EXPECT_EQ(text->find("run_journal"), std::string::npos);
}

TEST(HealthFile, EveryKeyInItsPlace) {
  EXPECT_EQ(render_snapshot(everything()), read_data("health-full.golden.json"));
}

TEST(HealthFile, TheSameSnapshotGivesTheSameBytes) {
  TempDir dir;
  ASSERT_TRUE(write_in(dir.path(), "health.json", everything()).ok());
  const auto first = TempDir::read(dir / "health.json");
  ASSERT_TRUE(write_in(dir.path(), "health.json", everything()).ok());
  EXPECT_EQ(TempDir::read(dir / "health.json"), first);
}

TEST(HealthFile, WritesThroughTheJsonTmpSibling) {
  // A non-empty folder at the target's name makes the rename fail, and the
  // error names the temporary file: the json.tmp sibling followed by this
  // write's own suffix (process id and a sequence number), so overlapping
  // writers never share one.
  struct Case {
    const char* target;
    const char* temp;
  };
  const Case cases[] = {{"health.json", "health.json.tmp"},
                        {"status", "status.json.tmp"},
                        {"h.txt", "h.json.tmp"}};
  for (const Case& c : cases) {
    TempDir dir;
    dir.write(std::string(c.target) + "/blocker", "x");
    Result<void> r = write_in(dir.path(), c.target, fresh());
    ASSERT_FALSE(r.ok()) << c.target;
    EXPECT_TRUE(r.error().is(session::CoreErrc::Io));
    EXPECT_TRUE(r.error().message().starts_with("io error: ")) << r.error().message();
    const std::string temp = (dir / c.temp).string() + "." + std::to_string(::getpid()) + ".";
    EXPECT_NE(r.error().message().find("cannot rename " + temp), std::string::npos) << r.error().message();
    EXPECT_TRUE(std::filesystem::is_directory(dir / c.target));

    std::filesystem::remove_all(dir / c.target);
    ASSERT_TRUE(write_in(dir.path(), c.target, fresh()).ok());
    EXPECT_EQ(TempDir::read(dir / c.target), render_snapshot(fresh()));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
  }
}

// The file goes into the folder held at start, wherever its name leads
// since: a folder renamed away and a link put at its name change nothing.
TEST(HealthFile, WrittenInTheFolderHeldWhateverItsNameLeadsToNow) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a/b");
  auto folder = platform::fs::HeldFolder::open_by_name(dir / "a/b");
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  std::filesystem::rename(dir / "a/b", dir / "a/moved");
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "a/b");
  ASSERT_TRUE(write_snapshot(*folder, "health.json", fresh()).ok());
  EXPECT_EQ(TempDir::read(dir / "a/moved/health.json"), render_snapshot(fresh()));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere/health.json"));
}

TEST(HealthSnapshot, LoopEvents) {
  HealthSnapshot s = fresh();
  s.record_pull_failure("t1", "network error: refused");
  EXPECT_EQ(s.consecutive_poll_failures, 1u);
  EXPECT_EQ(s.degraded_reason, "Gateway non raggiungibile (1 tentativi consecutivi falliti)");
  EXPECT_EQ(s.last_error_msg, "pull: network error: refused");
  EXPECT_EQ(s.last_error_ts, "t1");

  s.record_reconnect_failure("t2", "gateway auth expired (401)");
  s.record_rate_limited_reconnect();
  EXPECT_EQ(s.consecutive_poll_failures, 3u);
  EXPECT_EQ(s.last_error_msg, "reconnect: gateway auth expired (401)");
  EXPECT_EQ(s.degraded_reason, "Gateway non raggiungibile (1 tentativi consecutivi falliti)");

  s.record_pull_ok("t3");
  EXPECT_EQ(s.consecutive_poll_failures, 0u);
  EXPECT_EQ(s.degraded_reason, std::nullopt);
  EXPECT_EQ(s.last_successful_poll_ts, "t3");
  EXPECT_EQ(s.last_error_msg, "reconnect: gateway auth expired (401)");  // errors stay on record

  s.consecutive_poll_failures = std::numeric_limits<std::uint32_t>::max();
  s.record_pull_failure("t4", "x");
  EXPECT_EQ(s.consecutive_poll_failures, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(s.degraded_reason,
            "Gateway non raggiungibile (4294967295 tentativi consecutivi falliti)");

  s.record_revoked("t5");
  EXPECT_EQ(s.degraded_reason, "Dispositivo revocato — è necessario ri-associarlo (re-pair)");
  EXPECT_EQ(s.last_error_msg, "device revoked — re-pair required");

  s.record_command_taken("t6", "cmd-1", "agent.inspect.exec");
  s.record_dispatch_error("t7", "cmd-1", "handler error: boom");
  EXPECT_EQ(s.last_error_msg, "dispatch cmd-1: handler error: boom");
  // A redelivery whose outcome is not taken came with an answered pull: the
  // gateway is reachable, and the report is named as the step that failed.
  s.record_pull_ok("t8");
  s.record_report_failure("t9", "cmd-1", "unknown error: ack 403 Forbidden: no");
  EXPECT_EQ(s.consecutive_poll_failures, 0u);
  EXPECT_EQ(s.degraded_reason, std::nullopt);
  EXPECT_EQ(s.last_error_msg, "report cmd-1: unknown error: ack 403 Forbidden: no");
  EXPECT_EQ(s.last_error_ts, "t9");
  s.record_completion_reported();
  s.record_completion_reported();
  s.record_failure_reported();
  EXPECT_EQ(s.commands_processed_total, 2u);
  EXPECT_EQ(s.commands_failed_total, 1u);
  EXPECT_EQ(s.last_command_status, "fail");
  EXPECT_EQ(s.last_command_id, "cmd-1");
  EXPECT_EQ(s.last_command_kind, "agent.inspect.exec");
  EXPECT_EQ(s.last_command_ts, "t6");
}

// A run journal that cannot be used stops every command: it explains the
// degradation at every write, over what the loop set, names its file, and
// clears only what it set once the journal serves again.
TEST(HealthSnapshot, ARunJournalFaultShowsUntilItIsMended) {
  HealthSnapshot s = fresh();
  s.record_run_journal("t1", RunJournalFault::Damaged, "/s/run-journal.jsonl", "run journal damaged: line 2: x");
  const std::string damaged =
      "Registro dei comandi eseguiti illeggibile (/s/run-journal.jsonl): nessun comando viene eseguito finché non "
      "viene riparato o spostato altrove";
  EXPECT_EQ(s.degraded_reason, damaged);
  EXPECT_EQ(s.last_error_msg, "run journal damaged: line 2: x");
  EXPECT_EQ(s.last_error_ts, "t1");
  EXPECT_EQ(s.run_journal_fault, "damaged");
  EXPECT_EQ(s.run_journal_file, "/s/run-journal.jsonl");

  // The loop's own events come and go; the fault is applied again before
  // each write, and the error it named is not repeated.
  s.record_pull_ok("t2");
  s.record_dispatch_error("t3", "c1", "boom");
  s.record_run_journal("t4", RunJournalFault::Damaged, "/s/run-journal.jsonl", "run journal damaged: line 2: x");
  EXPECT_EQ(s.degraded_reason, damaged);
  EXPECT_EQ(s.last_error_msg, "dispatch c1: boom");

  s.record_run_journal("t5", RunJournalFault::Unwritable, "/s/run-journal.jsonl", "run journal cannot be written: x");
  EXPECT_EQ(s.run_journal_fault, "unwritable");
  EXPECT_EQ(s.last_error_msg, "run journal cannot be written: x");
  EXPECT_NE(s.degraded_reason->find("non scrivibile (/s/run-journal.jsonl)"), std::string::npos);

  s.record_run_journal("t6", RunJournalFault::None, "/s/run-journal.jsonl", "");
  EXPECT_EQ(s.degraded_reason, std::nullopt);
  EXPECT_EQ(s.run_journal_fault, std::nullopt);
  EXPECT_EQ(s.run_journal_file, std::nullopt);

  // Mended while the gateway is out of reach: that reason stays.
  s.record_run_journal("t7", RunJournalFault::Damaged, "/s/run-journal.jsonl", "run journal damaged: y");
  s.record_pull_failure("t8", "network error: refused");
  s.record_run_journal("t9", RunJournalFault::None, "/s/run-journal.jsonl", "");
  EXPECT_EQ(s.degraded_reason, "Gateway non raggiungibile (1 tentativi consecutivi falliti)");
}

// A command id is the gateway's to size: the health file shows it cut, in
// every field that names one, as the log and the audit log do, with the
// digest of the whole beside it: two ids alike far into their length are
// told apart, and each is found in the log by what the file shows.
TEST(HealthSnapshot, ACommandIdIsShownCutWithTheDigestOfTheWhole) {
  const std::string common(200, 'i');
  const std::string first = common + std::string(4'000'000, 'a');
  const std::string second = common + "b";
  std::string shown_first;
  for (const std::string& id : {first, second}) {
    HealthSnapshot s = fresh();
    const std::string shown = command::logged_id(id);
    EXPECT_NE(shown.find("sha256 " + sha256_hex(id)), std::string::npos) << shown;
    s.record_command_taken("t1", id, "operator.session.set");
    EXPECT_EQ(s.last_command_id, shown);
    s.record_dispatch_error("t2", id, "boom");
    EXPECT_EQ(s.last_error_msg, "dispatch " + shown + ": boom");
    s.record_report_failure("t3", id, "no");
    EXPECT_EQ(s.last_error_msg, "report " + shown + ": no");
    EXPECT_LT(render_snapshot(s).size(), 4096u);
    if (shown_first.empty()) {
      shown_first = shown;
    } else {
      EXPECT_NE(shown, shown_first) << "two ids sharing their first 200 characters look alike";
    }
  }
}

// What a peer sent is the peer's to size, and not always text: every record
// that takes an error text, a note or a reason keeps one cut of it, valid
// UTF-8, however long the body behind it was. The file stays a few KiB.
TEST(HealthSnapshot, PeerTextsAreShownCutAndValidWhateverTheirSize) {
  std::string body = "pull 502 Bad Gateway: ";
  for (std::size_t i = 0; i < 64 * 1024; ++i) body += static_cast<char>(0x80 + i % 0x40);
  using Record = void (*)(HealthSnapshot&, const std::string&);
  const std::pair<const char*, Record> cases[] = {
      {"pull failure", [](HealthSnapshot& s, const std::string& t) { s.record_pull_failure("t", t); }},
      {"report failure", [](HealthSnapshot& s, const std::string& t) { s.record_report_failure("t", "c1", t); }},
      {"reconnect failure", [](HealthSnapshot& s, const std::string& t) { s.record_reconnect_failure("t", t); }},
      {"dispatch error", [](HealthSnapshot& s, const std::string& t) { s.record_dispatch_error("t", "c1", t); }},
      {"command failure", [](HealthSnapshot& s, const std::string& t) { s.record_command_failure("t", "c1", t); }},
      {"degraded note", [](HealthSnapshot& s, const std::string& t) { s.record_degraded_note("t", t, t); }},
      {"run journal", [](HealthSnapshot& s, const std::string& t) {
         s.record_run_journal("t", RunJournalFault::Damaged, "/s/run-journal.jsonl", t);
       }},
  };
  for (const auto& [name, record] : cases) {
    HealthSnapshot s = fresh();
    record(s, body);
    ASSERT_TRUE(s.last_error_msg.has_value()) << name;
    EXPECT_TRUE(text::is_valid_utf8(*s.last_error_msg)) << name;
    EXPECT_TRUE(s.last_error_msg->ends_with("\u2026")) << name;
    EXPECT_LE(s.last_error_msg->size(), 1024u) << name;
    if (s.degraded_reason) EXPECT_LE(s.degraded_reason->size(), 1024u) << name;
    EXPECT_LT(render_snapshot(s).size(), 4096u) << name;
  }
  // What fits is shown whole.
  EXPECT_EQ(shown_text("busy"), "busy");
  EXPECT_EQ(shown_text(std::string(kShownTextChars, 'e')), std::string(kShownTextChars, 'e'));
  EXPECT_EQ(shown_text(std::string(kShownTextChars + 1, 'e')), std::string(kShownTextChars, 'e') + "\u2026");
}

// A module's detail keeps its end: a lane refused for a way through a long
// root still says why, the root losing its middle.
TEST(HealthFile, AModulesLongDetailKeepsItsReason) {
  const std::string root = "/home/dev/" + std::string(400, 'w') + "/workspace";
  const std::string detail = "workspace root " + root + " refused: link " + root + " is not owned by root";
  const std::string shown = shown_detail(detail);
  EXPECT_TRUE(shown.starts_with("workspace root /home/dev/")) << shown;
  EXPECT_TRUE(shown.ends_with("/workspace is not owned by root")) << shown;
  EXPECT_NE(shown.find("\u2026"), std::string::npos);
  EXPECT_EQ(text::char_count(shown), kShownTextChars);
  EXPECT_EQ(shown_detail("lane refused: why"), "lane refused: why");
}

}  // namespace
}  // namespace vesk::health
