#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <sstream>
#include <vector>

#include "base/log/log.h"
#include "base/log/subscriber.h"
#include "tests/support/own_uid.h"
#include "tests/support/temp_dir.h"

namespace vesk::log {
namespace {

using std::chrono::microseconds;
using std::chrono::system_clock;

TEST(LogFilter, DirectiveListsDecidePerTargetAndLevel) {
  struct Case {
    std::optional<std::string> variable;
    Level level;
    const char* target;
    bool passes;
  };
  const Case cases[] = {
      // Unset: info for everything.
      {std::nullopt, Level::Info, "client_core::outbox", true},
      {std::nullopt, Level::Debug, "client_core::outbox", false},
      // A bare level, any letter case.
      {"DEBUG", Level::Debug, "x", true},
      {"debug", Level::Trace, "x", false},
      // Per-target directives beside a bare level; the longest target wins.
      {"warn,client_core=trace", Level::Trace, "client_core::outbox", true},
      {"warn,client_core=trace", Level::Info, "pdp_verify", false},
      {"warn,client_core=trace", Level::Warn, "pdp_verify", true},
      {"info,client_core=off,client_core::outbox=debug", Level::Error, "client_core::tray", false},
      {"info,client_core=off,client_core::outbox=debug", Level::Debug, "client_core::outbox", true},
      // A target covers its own sub-targets only at a "::" boundary.
      {"off,client=trace", Level::Error, "client_core", false},
      {"off,client=trace", Level::Trace, "client", true},
      // A bare target lets every level through for it; no bare level means the rest is off.
      {"client_core", Level::Trace, "client_core::x", true},
      {"client_core", Level::Error, "host_agent", false},
      // Empty items are skipped.
      {" , ,info,", Level::Info, "x", true},
      // One directive that does not parse discards the whole value: info.
      {"trace,client_core=loud", Level::Info, "client_core", true},
      {"trace,client_core=loud", Level::Debug, "client_core", false},
      {"trace,=debug", Level::Debug, "x", false},
      {"trace,a=b=c", Level::Debug, "x", false},
      {"trace,bad target", Level::Debug, "x", false},
      // An empty value has no directives: nothing passes, not even errors.
      {"", Level::Error, "x", false},
  };
  for (const auto& c : cases) {
    const Filter f = Filter::from_variable(c.variable);
    EXPECT_EQ(f.enabled(c.level, c.target), c.passes)
        << "VESK_LOG=" << c.variable.value_or("<unset>") << " level " << static_cast<int>(c.level) << " target "
        << c.target;
  }
}

TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(Filter::info().max_level(), Level::Info);
  EXPECT_EQ(Filter::parse("warn,a=trace")->max_level(), Level::Trace);
  EXPECT_EQ(Filter::parse("")->max_level(), std::nullopt);
  EXPECT_EQ(Filter::parse("off,a=off")->max_level(), std::nullopt);
}

TEST(LogColour, NoColorWithAnyNonEmptyValueTurnsColourOff) {
  EXPECT_TRUE(color_from_no_color(std::nullopt));
  EXPECT_TRUE(color_from_no_color(""));
  EXPECT_FALSE(color_from_no_color("1"));
  EXPECT_FALSE(color_from_no_color("false"));
}

TEST(LogLine, HasUtcMicrosecondsPaddedLevelTargetMessageAndFields) {
  const auto t = system_clock::time_point(std::chrono::seconds(1714550400)) + microseconds(123);
  EXPECT_EQ(format_line(t, Level::Info, "client_core::outbox", "event dropped", {{"kind", "x"}, {"attempts", 3}},
                        false),
            "2024-05-01T08:00:00.000123Z  INFO client_core::outbox: event dropped kind=x attempts=3");
  EXPECT_EQ(format_line(t, Level::Error, "t", "m", {}, false), "2024-05-01T08:00:00.000123Z ERROR t: m");
  EXPECT_EQ(format_line(t, Level::Warn, "t", "m", {{"ratio", 0.25}, {"ok", true}}, false),
            "2024-05-01T08:00:00.000123Z  WARN t: m ratio=0.25 ok=true");
}

TEST(LogLine, ControlCharactersCannotBreakTheLineOrReachTheTerminal) {
  const auto line = format_line(system_clock::time_point{}, Level::Info, "t", "two\nlines", {{"v", "a\r\x1b[31mb"}},
                                false);
  EXPECT_EQ(line, "1970-01-01T00:00:00.000000Z  INFO t: two\\nlines v=a\\r\\x1b[31mb");
}

// What a terminal or a viewer acts on rather than shows: C1 controls (CSI
// U+009B, NEL U+0085) and bidirectional overrides, embeddings and isolates,
// which show a line in another order than it was written; a lone byte that
// reads as a C1 control in Latin-1. Characters beside them pass as they are.
TEST(LogLine, C1ControlsAndBidiOverridesAreEscaped) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"a\u009b31mb", "a\\u009b31mb"},
      {"one\u0085two", "one\\u0085two"},
      {"\u0080\u009f", "\\u0080\\u009f"},
      {"file\u202egnp.exe", "file\\u202egnp.exe"},
      {"\u202a\u202b\u202c\u202d\u2066\u2067\u2068\u2069", "\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069"},
      {std::string("x\x9b") + "31m", "x\\x9b31m"},
      {"\u00a0\u00e8\u2029\u202f\u2070\u20ac\U0001F600", "\u00a0\u00e8\u2029\u202f\u2070\u20ac\U0001F600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_controls(c.text), c.shown);
    EXPECT_EQ(format_line(system_clock::time_point{}, Level::Info, "t", c.text, {{"v", c.text}}, false),
              "1970-01-01T00:00:00.000000Z  INFO t: " + c.shown + " v=" + c.shown);
  }
}

std::string body_of(const std::string& line) {
  const std::string head = " t: ";
  return line.substr(line.find(head) + head.size());
}

TEST(LogLine, EveryFieldAndTheMessageAreCutAfterEscaping) {
  const auto at = system_clock::time_point{};
  // A peer's key of 200,000 DEL characters would be 800,000 bytes escaped.
  const std::string dels(200000, '\x7f');
  const auto line = format_line(at, Level::Info, "t", "m", {{"idem", dels}, {"next", "kept"}}, false);
  const std::size_t shown = kFieldCapBytes / 4;  // whole four-byte escapes that fit
  std::string expected = "m idem=";
  for (std::size_t i = 0; i < shown; ++i) expected += "\\x7f";
  expected += std::string(kCutMark) + std::to_string(200000 - shown) + std::string(kCutUnit) + " next=kept";
  EXPECT_EQ(body_of(line), expected);

  // The message has its own, larger bound; a value at its bound is not cut.
  const std::string long_message(kMessageCapBytes + 10, 'a');
  const std::string at_cap(kFieldCapBytes, 'b');
  const auto line2 = format_line(at, Level::Info, "t", long_message, {{"v", at_cap}}, false);
  EXPECT_EQ(body_of(line2), std::string(kMessageCapBytes, 'a') + std::string(kCutMark) + "10" +
                                std::string(kCutUnit) + " v=" + at_cap);
}

TEST(LogLine, ACutNeverSplitsACharacterOrAnEscape) {
  // Three-byte characters: 1,024 is not a multiple of three.
  std::string euros;
  for (int i = 0; i < 500; ++i) euros += "\u20ac";
  const auto body = body_of(format_line(system_clock::time_point{}, Level::Info, "t", "m", {{"v", euros}}, false));
  const std::size_t shown = kFieldCapBytes / 3;
  std::string expected = "m v=";
  for (std::size_t i = 0; i < shown; ++i) expected += "\u20ac";
  expected += std::string(kCutMark) + std::to_string(1500 - shown * 3) + std::string(kCutUnit);
  EXPECT_EQ(body, expected);

  // "\n" is two bytes: one byte short of room for it, it is left out whole.
  const std::string text = std::string(kFieldCapBytes - 1, 'a') + "\n";
  EXPECT_EQ(body_of(format_line(system_clock::time_point{}, Level::Info, "t", "m", {{"v", text}}, false)),
            "m v=" + std::string(kFieldCapBytes - 1, 'a') + std::string(kCutMark) + "1" + std::string(kCutUnit));
}

// A peer's name is shown whole up to 64 bytes once escaped; past that by its
// first bytes, the cut's mark and the digest of the whole name, which tells
// two long names with one beginning apart.
TEST(LogLine, APeersLongNameIsCutAndCarriesItsDigest) {
  const auto digest = [](std::string_view name) { return "len " + std::to_string(name.size()); };
  EXPECT_EQ(shown_peer_name(std::string(64, 'a'), digest), std::string(64, 'a'));
  EXPECT_EQ(shown_peer_name("a\nb", digest), "a\\nb");
  EXPECT_EQ(shown_peer_name(std::string(100, 'a'), digest),
            std::string(64, 'a') + std::string(kCutMark) + "36" + std::string(kCutUnit) + " (len 100)");
  // 63 bytes and a line break: escaped, it passes the cut.
  EXPECT_EQ(shown_peer_name(std::string(63, 'a') + "\n", digest),
            std::string(63, 'a') + std::string(kCutMark) + "1" + std::string(kCutUnit) + " (len 64)");
}

TEST(LogLine, ColourWrapsTheLevelOnlyWhenOn) {
  const auto plain = format_line(system_clock::time_point{}, Level::Warn, "t", "m", {}, false);
  const auto coloured = format_line(system_clock::time_point{}, Level::Warn, "t", "m", {}, true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos);
}

class InstalledSubscriber : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    SubscriberOptions options;
    options.filter = *Filter::parse("info,client_core::tray=off");
    options.color = false;
    ASSERT_TRUE(install(options, sink_).ok());
  }
  void TearDown() override { uninstall_for_test(); }

  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Under the journal each line on the output carries its level, so that the
// journal files warnings and errors as such; the agent's own file does not.
TEST(JournalLevels, EachLineOnTheJournalsStreamBeginsWithItsLevel) {
  std::ostringstream out;
  SubscriberOptions options;
  options.filter = *Filter::parse("trace");
  options.color = true;
  options.journal_levels = true;
  ASSERT_TRUE(install(options, std::make_shared<spdlog::sinks::ostream_sink_mt>(out)).ok());
  vesk::testing::TempDir dir;
  ASSERT_TRUE(append_to_file(dir.path() / "agent.log").ok());
  error("t", "e");
  warn("t", "w");
  info("t", "i");
  debug("t", "d");
  trace("t", "r");
  spdlog::warn("from a library");
  uninstall_for_test();
  std::vector<std::string> prefixes;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) prefixes.push_back(line.substr(0, 3));
  EXPECT_EQ(prefixes, (std::vector<std::string>{"<3>", "<4>", "<6>", "<7>", "<7>", "<4>"})) << out.str();
  const std::string file = vesk::testing::TempDir::read(dir.path() / "agent.log").value_or("");
  EXPECT_EQ(file.find('<'), std::string::npos) << file;
  EXPECT_NE(file.find(" WARN t: w\n"), std::string::npos) << file;
}

// The journal's stream is told by the device and inode it names.
TEST(JournalLevels, TheJournalsStreamIsToldByItsDeviceAndInode) {
  vesk::testing::TempDir dir;
  const std::filesystem::path file = dir.write("stream", "");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  EXPECT_TRUE(is_journal_stream(own, fd));
  for (const std::optional<std::string>& other :
       {std::optional<std::string>{}, std::optional<std::string>{""},
        std::optional<std::string>{std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1)},
        std::optional<std::string>{std::to_string(st.st_ino)}, std::optional<std::string>{own + "x"},
        std::optional<std::string>{":" + std::to_string(st.st_ino)}}) {
    EXPECT_FALSE(is_journal_stream(other, fd)) << other.value_or("(unset)");
  }
  ::close(fd);
}

TEST_F(InstalledSubscriber, WritesOneLinePerPassingEventAndBridgesLibraryEvents) {
  info("client_core::outbox", "kept", {{"n", 1}});
  debug("client_core::outbox", "too verbose");
  error("client_core::tray", "silenced target");
  spdlog::warn("from a library {}", 7);
  spdlog::debug("library debug is below the maximum level");

  const std::string text = out_.str();
  EXPECT_NE(text.find(" INFO client_core::outbox: kept n=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" WARN vesk: from a library 7\n"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_TRUE(enabled(Level::Info, "x"));
  EXPECT_FALSE(enabled(Level::Error, "client_core::tray"));
}

// A line charged to a budget costs exactly the bytes it writes (escaped and
// cut, line break included), is written only when the budget takes them,
// and costs nothing when the filter leaves it out.
TEST_F(InstalledSubscriber, AChargedLineCostsWhatItWritesAndOnlyWhenItIsWritten) {
  struct Recorded final : LineBudget {
    bool take(std::size_t line_bytes) override {
      asked.push_back(line_bytes);
      return asked.size() != 2;
    }
    std::vector<std::size_t> asked;
  } budget;
  const std::string peer(3000, '\x7f');
  info("client_core::outbox", "first", {{"idem", peer}}, budget);
  warn("client_core::outbox", "second", {}, budget);
  debug("client_core::outbox", "filtered");
  write(Level::Debug, "client_core::outbox", "filtered", {}, budget);
  write(Level::Error, "client_core::tray", "silenced target", {}, budget);
  info("client_core::outbox", "third \n", {{"n", 3}}, budget);

  std::vector<std::size_t> lines;
  std::istringstream text(out_.str());
  for (std::string line; std::getline(text, line);) lines.push_back(line.size() + 1);
  ASSERT_EQ(lines.size(), 2u) << out_.str();
  EXPECT_EQ(out_.str().find("second"), std::string::npos);
  ASSERT_EQ(budget.asked.size(), 3u);
  EXPECT_EQ(budget.asked[0], lines[0]);
  EXPECT_EQ(budget.asked[2], lines[1]);
  EXPECT_EQ(budget.asked[0], written_length("client_core::outbox", "first", {{"idem", peer}}));
  // The field was cut after escaping: the line is bounded, not 12,000 bytes.
  EXPECT_LT(lines[0], 1200u);

  // A budget that refuses everything now is told of the line as the largest
  // one, without its being formatted.
  struct Closed final : LineBudget {
    bool take(std::size_t line_bytes) override {
      asked.push_back(line_bytes);
      return false;
    }
    bool closed() override { return true; }
    std::vector<std::size_t> asked;
  } closed;
  info("client_core::outbox", "refused", {{"idem", peer}}, closed);
  EXPECT_EQ(closed.asked, std::vector<std::size_t>{std::numeric_limits<std::size_t>::max()});
  EXPECT_EQ(out_.str().find("refused"), std::string::npos);
}

// The agent's own log file: the same lines, without colour, appended to a
// file that only the agent may read, and never through a link.
TEST_F(InstalledSubscriber, AppendsToItsOwnFileOnlyItMayRead) {
  vesk::testing::TempDir dir;
  const auto file = dir.write("agent.log", "earlier line\n");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(append_to_file(file).ok());
  info("client_core::outbox", "kept", {{"n", 1}});
  debug("client_core::outbox", "too verbose");
  const std::string text = vesk::testing::TempDir::read(file).value_or("");
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << text;
  EXPECT_NE(text.find(" INFO client_core::outbox: kept n=1\n"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(out_.str().find("kept n=1"), std::string::npos) << "standard output keeps its lines";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto victim = dir.write("victim", "keep");
  std::filesystem::create_symlink(victim, dir.path() / "linked.log");
  auto linked = append_to_file(dir.path() / "linked.log");
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(linked.error().is(LogErrc::File));
  EXPECT_FALSE(append_to_file(dir.path()).ok()) << "a folder is no log file";
  EXPECT_FALSE(append_to_file(dir.path() / "missing" / "agent.log").ok());
  info("client_core::outbox", "after");
  EXPECT_EQ(vesk::testing::TempDir::read(victim), "keep");
}

// What the process tells on its standard error itself (a refusal of its
// start) reaches the log's files as a line of its own, escaped, and not
// standard output, whose lines the journal already has from standard error.
TEST_F(InstalledSubscriber, ALineForTheFilesOnlyReachesTheFilesNotStandardOutput) {
  write_to_files(Level::Error, "t", "before any file");
  vesk::testing::TempDir dir;
  const auto file = dir.path() / "agent.log";
  ASSERT_TRUE(append_to_file(file).ok());
  write_to_files(Level::Error, "t", "refusing to start: HEALTH_FILE\nx", {{"why", "\u202e"}});
  const std::string text = vesk::testing::TempDir::read(file).value_or("");
  EXPECT_NE(text.find("ERROR t: refusing to start: HEALTH_FILE\\nx why=\\u202e\n"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(out_.str().find("refusing to start"), std::string::npos) << out_.str();
  EXPECT_EQ(out_.str().find("before any file"), std::string::npos) << out_.str();
}

TEST_F(InstalledSubscriber, LibraryEventsAreEscapedAndCutLikeOurOwn) {
  const std::string flood(100000, '\x7f');
  spdlog::warn("lib {}\n{}", "x", flood);
  const std::string text = out_.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text.substr(0, 200);
  EXPECT_NE(text.find(" WARN vesk: lib x\\n\\x7f"), std::string::npos) << text.substr(0, 200);
  EXPECT_LT(text.size(), kMessageCapBytes + 100);
  EXPECT_NE(text.find(std::string(kCutMark)), std::string::npos);
}

// A log name another user could have made, or could lead elsewhere, is
// refused: the agent's lines would reach whoever reads that file.
TEST_F(InstalledSubscriber, RefusesALogFileOthersCouldPlaceOrRepoint) {
  vesk::testing::TempDir dir;
  const auto victim = dir.write("victim", "keep");
  ::chmod(victim.c_str(), 0644);
  // Another user's file: only root can make one here.
  const auto theirs = dir.write("theirs/agent.log", "theirs\n");
  const uid_t other = vesk::testing::own_test_uid(0);
  const bool made_theirs = ::geteuid() == 0 && ::chown(theirs.c_str(), other, other) == 0;
  ::chmod(theirs.c_str(), 0600);
  ASSERT_EQ(::link(victim.c_str(), (dir.path() / "second-name.log").c_str()), 0);
  for (const char* folder : {"open", "way/inner", "sticky"}) std::filesystem::create_directories(dir.path() / folder);
  ::chmod((dir.path() / "open").c_str(), 0777);
  ::chmod((dir.path() / "way").c_str(), 0777);
  ::chmod((dir.path() / "way/inner").c_str(), 0700);
  ::chmod((dir.path() / "sticky").c_str(), 01777);
  std::vector<std::filesystem::path> refused = {dir.path() / "second-name.log", dir.path() / "open/agent.log",
                                                dir.path() / "way/inner/agent.log", dir.path() / "sticky/agent.log"};
  if (made_theirs) refused.push_back(theirs);
  for (const auto& file : refused) {
    auto opened = append_to_file(file);
    ASSERT_FALSE(opened.ok()) << file;
    EXPECT_TRUE(opened.error().is(LogErrc::File));
    EXPECT_EQ(opened.error().message().rfind("cannot open the log file " + file.string() + ": ", 0), 0u);
  }
  EXPECT_EQ(append_to_file(dir.path() / "open/agent.log").error().message(),
            "cannot open the log file " + (dir.path() / "open/agent.log").string() +
                ": its folder, or one on the way, belongs to another user or others may write in it");
  info("client_core::outbox", "after");
  EXPECT_EQ(vesk::testing::TempDir::read(victim), "keep");
  EXPECT_EQ(vesk::testing::TempDir::read(theirs), "theirs\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "open/agent.log"));
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A link on the way that only the agent's own folders hold is followed
  // once; a sticky folder on the way keeps what is ours in it ours.
  std::filesystem::create_directories(dir.path() / "sticky/mine");
  ::chmod((dir.path() / "sticky/mine").c_str(), 0700);
  std::filesystem::create_directory_symlink(dir.path() / "sticky/mine", dir.path() / "via");
  ASSERT_TRUE(append_to_file(dir.path() / "via/agent.log").ok());
}

TEST_F(InstalledSubscriber, ASecondInstallIsRefused) {
  auto again = install(SubscriberOptions{}, sink_);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(LogErrc::AlreadyInstalled));
}

}  // namespace
}  // namespace vesk::log
