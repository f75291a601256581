/*
 * Checks how the end of the agent's log is picked out and reported, from the helpers up to the
 * whole command. The first tests call line_count, last_lines and read_log_tail directly. The
 * fixture then runs agent_fetch_logs_run to its end with a one-worker pool and turns the outcome
 * into a string, so its tests compare JSON or failure text. They write logs/agent.log before
 * calling run, unless a missing file is the point.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/runtime/blocking_pool.h"
#include "host-agent/maintenance/fetch_logs.h"
#include "json/core/reader.h"
#include "json/core/writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/own_uid.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"

namespace vesk::maintenance {
namespace {

TEST(FetchLogsLines, CountsAndSplitting) {
  EXPECT_EQ(line_count(std::nullopt), 200u);
  EXPECT_EQ(line_count(0), 1u);
  EXPECT_EQ(line_count(5000), 2000u);
  EXPECT_EQ(line_count(7), 7u);

  struct Case {
    std::string text;
    std::size_t n;
    std::string tail;
    std::size_t kept;
  };
  // A final newline ends the last line and starts no new one, so a lone newline is one empty line,
  // while empty text has none. Two newlines and z make three lines, of which the last two are an
  // empty one and z.
  const Case cases[] = {
      {"a\r\nb\r\nc\r\n", 200, "a\nb\nc", 3},
      {"x\n\ny", 200, "x\n\ny", 3},
      {"1\n2\n3\n4\n", 2, "3\n4", 2},
      {"1\n2\n3", 1, "3", 1},
      {"\n", 5, "", 1},
      {"\n\nz", 2, "\nz", 2},
      {"", 5, "", 0},
  };
  for (const Case& c : cases) {
    auto [tail, kept] = last_lines(c.text, c.n);
    EXPECT_EQ(tail, c.tail) << c.text;
    EXPECT_EQ(kept, c.kept) << c.text;
  }
}

TEST(FetchLogsTail, ReadsOnlyTheEndAndDropsThePartialLine) {
  testing::TempDir dir;
  std::string content;
  for (int i = 0; i < 100; ++i) content += "line-" + std::to_string(i) + "\n";
  // A multi-byte character straddles the window's start: it must not make
  // the tail look like invalid UTF-8.
  content = "\xc3\xa8\xc3\xa8\xc3\xa8" + content;
  const auto path = dir.write("agent.log", content);
  // The last two lines take 16 bytes, so a 20-byte window also catches the last 4 bytes of
  // line-97, which are dropped as a partial line.
  auto tail = read_log_tail(path, 20);
  ASSERT_TRUE(tail.ok()) << tail.error().message();
  EXPECT_EQ(tail->size, content.size());
  EXPECT_EQ(tail->text, "line-98\nline-99\n");

  const auto small = dir.write("small.log", "\xc3\xa8" "abc\n");
  auto cut_in_char = read_log_tail(small, 4);  // starts on a continuation byte, single line
  ASSERT_TRUE(cut_in_char.ok());
  // The file's one line began before the window, so no whole line is left; that is an empty text,
  // not an error.
  EXPECT_EQ(cut_in_char->text, "");
}

// Only a regular file at the log's own name is read: a fifo there would
// hold the reading worker, and a link leads to a file the agent never wrote.
TEST(FetchLogsTail, AFifoOrALinkAtTheLogsNameIsRefused) {
  testing::TempDir dir;
  const auto target = dir.write("elsewhere.log", "not the agent's\n");
  std::filesystem::create_symlink(target, dir.path() / "linked.log");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.log").c_str(), 0600), 0);
  // A writer holds the fifo open, so a blocking open would not wait.
  const int writer = ::open((dir.path() / "fifo.log").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // Another user's file at the log's name: only root can make one here.
  const auto theirs = dir.write("theirs.log", "made-up lines\n");
  const uid_t other = testing::own_test_uid(0);
  const bool made_theirs = ::geteuid() == 0 && ::chown(theirs.c_str(), other, other) == 0;
  for (const char* name : {"linked.log", "fifo.log", ".", "theirs.log"}) {
    if (std::string_view(name) == "theirs.log" && !made_theirs) continue;
    auto tail = read_log_tail(dir.path() / name, 20);
    // The text is read only when the check fails, that is, when tail does hold a value.
    EXPECT_FALSE(tail.ok()) << name << ": " << tail->text;
  }
  EXPECT_EQ(read_log_tail(target, 20)->text, "not the agent's\n");
  ::close(writer);
}

class FetchLogsRun : public ::testing::Test {
 protected:
  // The payload must be valid JSON, as the parse result is dereferenced unchecked. `failure` is
  // written only for a Failed outcome and otherwise keeps what it held.
  std::string run(std::string_view payload, std::string* failure = nullptr) {
    command::DeviceCommand cmd;
    cmd.id = "cmd-logs";
    cmd.kind = command::DeviceCommandKind::AgentFetchLogs;
    cmd.payload = *json::parse(payload);
    FetchLogsContext ctx{log_, &pool_};
    handlers::HandlerOutput out = testing::run_async(agent_fetch_logs_run(ctx, cmd));
    if (auto* c = std::get_if<handlers::Completed>(&out)) return json::write_compact(c->result);
    if (auto* f = std::get_if<handlers::Failed>(&out)) {
      if (failure) *failure = f->message;
      return "retry: " + f->message;
    }
    return "other";
  }
  // Joins the numbers with a backslash and an n, the way JSON escapes a newline, so the result can
  // be searched for in the compact output.
  std::string lines_json(int from, int to) {
    std::string s;
    for (int i = from; i <= to; ++i) s += (i == from ? "" : "\\n") + std::to_string(i);
    return s;
  }

  testing::TempDir dir_;
  std::filesystem::path log_ = dir_ / "logs/agent.log";
  runtime::BlockingPool pool_{1};
};

TEST_F(FetchLogsRun, LineCountsFromThePayload) {
  std::string content;
  for (int i = 1; i <= 3000; ++i) content += std::to_string(i) + "\n";
  dir_.write("logs/agent.log", content);
  struct Case {
    std::string payload;
    int lines;
  };
  // A payload that is no object, or a count that is null or negative, falls back to 200, while 0
  // is taken as a count and raised to 1.
  const Case cases[] = {{"{}", 200}, {"null", 200}, {R"("x")", 200}, {R"({"lines":-1})", 200},
                        {R"({"lines":0})", 1}, {R"({"lines":5000})", 2000}, {R"({"lines":null})", 200}};
  for (const Case& c : cases) {
    const std::string out = run(c.payload);
    // The comma ends the number: without it, 200 would also match 2000.
    EXPECT_NE(out.find("\"lines\":" + std::to_string(c.lines) + ","), std::string::npos) << c.payload;
    EXPECT_NE(out.find("\"tail\":\"" + lines_json(3001 - c.lines, 3000) + "\""), std::string::npos) << c.payload;
  }
}

TEST_F(FetchLogsRun, CallerPathIsIgnoredAndWarned) {
  dir_.write("logs/agent.log", "a\r\nb\r\nc\r\n");
  dir_.write("other.log", "secret");
  testing::LogCapture logs;
  const std::string out = run(R"({"log_path":")" + (dir_ / "other.log").string() + R"("})");
  // bytes counts the 9 raw bytes, carriage returns included, while the tail has them removed.
  EXPECT_EQ(out, R"({"bytes":9,"empty":false,"lines":3,"log_path":")" + log_.string() +
                     R"(","note":null,"tail":"a\nb\nc"})");
  EXPECT_EQ(logs.count("ignoring client log_path — using binary default"), 1);
  EXPECT_EQ(logs.text().find("other.log"), std::string::npos);
}

TEST_F(FetchLogsRun, EmptyFileCarriesTheNote) {
  dir_.write("logs/agent.log", "");
  testing::LogCapture logs;
  const std::string out = run("{}");
  // The open parenthesis belongs to the note; the closing one after it ends the raw string. Only
  // the beginning of the note is compared.
  const std::string prefix = R"({"bytes":0,"empty":true,"lines":0,"log_path":")" + log_.string() +
                             R"(","note":"il file esiste ma e' VUOTO ()" + log_.string() + "): su un agent";
  EXPECT_EQ(out.substr(0, prefix.size()), prefix);
  EXPECT_NE(out.find(R"(,"tail":""})"), std::string::npos);
  EXPECT_EQ(logs.count("il file esiste ma e' VUOTO ("), 1);
}

TEST_F(FetchLogsRun, UnreadableFilesAreRetryableFailures) {
  std::string failure;
  run("{}", &failure);  // missing
  EXPECT_EQ(failure, "log read failed: " + log_.string() + " — No such file or directory");
  dir_.write("logs/agent.log", "ok\n\xff\xfe bad\n");
  // Both failures begin alike, so a message left from the first run would let the last check pass.
  failure.clear();
  run("{}", &failure);
  EXPECT_EQ(failure.rfind("log read failed: ", 0), 0u) << failure;
}

}  // namespace
}  // namespace vesk::maintenance
