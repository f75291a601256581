// llm.model.list and llm.model.install over a stand-in `ollama` script on a
// test PATH: the real lookup, start and parsing run.
#include "host-agent/local-models/model_commands.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host-agent/local-models/tests/local_model_test_support.h"
#include "base/runtime/blocking_pool.h"
#include "host-agent/system-info/system_info.h"
#include "platform/process/unattended_host.h"
#include "platform/process/unattended_socket.h"
#include "json/core/writer.h"
#include "tests/support/log_capture.h"

namespace vesk::local_models {
namespace {

using testing::command_with;
using testing::message_of;
using testing::result_text;
using vesk::testing::ScopedEnv;
using vesk::testing::TempDir;
using K = command::DeviceCommandKind;

// Waits (bounded) until `done` holds; for the outside effects of a process
// the test does not own.
template <typename F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ModelCommandsTest : public ::testing::Test {
 protected:
  ModelCommandsTest() {
    // `ollama list` prints list.txt (exit code in list.exit, else 0) or
    // hangs when list.hang exists; `ollama pull` writes its arguments and
    // runs on while pull.hang exists.
    const std::string d = bin_.path().string();
    const auto script = bin_.write("ollama",
                                   "#!/bin/sh\n"
                                   "case \"$1\" in\n"
                                   "  list)\n"
                                   "    [ -e '" + d + "/list.hang' ] && exec sleep 60\n"
                                   "    cat '" + d + "/list.txt' 2>/dev/null\n"
                                   "    exit $(cat '" + d + "/list.exit' 2>/dev/null || echo 0) ;;\n"
                                   "  pull) printf '%s\\n' \"$@\" > '" + d + "/pull.tmp' && mv '" + d + "/pull.tmp' '" +
                                       d + "/pull.args'\n"
                                   // Handed on to a worker that keeps its input, as a
                                   // program's own child does (a shell gives an
                                   // asynchronous list the null device in place of
                                   // its input, before its own redirections).
                                   "    if [ -e '" + d + "/pull.handoff' ]; then\n"
                                   "      exec 3<&0\n"
                                   "      sh -c \"while [ -e '" + d + "/pull.hang' ]; do sleep 0.1; done\" <&3 3<&- &\n"
                                   "      exit 0\n"
                                   "    fi\n"
                                   "    while [ -e '" + d + "/pull.hang' ]; do sleep 0.1; done ;;\n"
                                   "esac\n");
    ::chmod(script.c_str(), 0755);
  }

  handlers::HandlerOutput list(std::string_view payload, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    command_ = command_with(payload, K::LlmModelList);
    ListContext context;
    context.bound = bound;
    return vesk::testing::run_async(llm_model_list_run(context, command_));
  }
  handlers::HandlerOutput install(std::string_view payload) {
    command_ = command_with(payload, K::LlmModelInstall);
    return vesk::testing::run_async(llm_model_install_run(context(), command_));
  }
  // The downloads' slots as a life of the agent counts them, in the same
  // folder each time.
  platform::process::StartSlots slots() const {
    return platform::process::StartSlots(platform::fs::HeldFolder::open_by_name(state_.path()).value(),
                                         std::string(kPullSlotKind), kMaxRunningPulls);
  }
  InstallContext context(runtime::BlockingPool* blocking = nullptr) const {
    return InstallContext{.blocking = blocking, .slots = slots()};
  }

  TempDir bin_;
  TempDir state_;
  TempDir empty_;
  ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
  vesk::testing::LogCapture logs_;
  command::DeviceCommand command_;
};

TEST(ParseOllamaList, OneEntryPerLineAfterTheHeader) {
  struct Case {
    const char* line;
    const char* entry;  // "" for no entry
  } cases[] = {
      {"llama3:latest 365c0bd3c000 4.7 GB 2 weeks ago",
       R"({"installed":true,"modelId":"llama3:latest","runtime":"ollama","served":false,"sizeBytes":4700000000})"},
      {"tinyllama:latest\t2644915ede35   637 MB\t5 months ago",
       R"({"installed":true,"modelId":"tinyllama:latest","runtime":"ollama","served":false,"sizeBytes":637000000})"},
      {"m1 abc 12 kb now", R"({"installed":true,"modelId":"m1","runtime":"ollama","served":false,"sizeBytes":12000})"},
      {"m2 abc 1.5 GiB now", R"({"installed":true,"modelId":"m2","runtime":"ollama","served":false})"},
      {"m3 7 x 2 TB", R"({"installed":true,"modelId":"m3","runtime":"ollama","served":false,"sizeBytes":2000000000000})"},
      {"m4 -3 GB 1e3 B", R"({"installed":true,"modelId":"m4","runtime":"ollama","served":false,"sizeBytes":1000})"},
      {"m5 99999999999 TB", R"({"installed":true,"modelId":"m5","runtime":"ollama","served":false,)"
                            R"("sizeBytes":18446744073709551615})"},
      // Beyond a double's range: saturated, or zero below it.
      {"m7 1e400 GB", R"({"installed":true,"modelId":"m7","runtime":"ollama","served":false,)"
                      R"("sizeBytes":18446744073709551615})"},
      {"m8 1e-400 GB", R"({"installed":true,"modelId":"m8","runtime":"ollama","served":false,"sizeBytes":0})"},
      {"m9 -1e400 GB 5 B", R"({"installed":true,"modelId":"m9","runtime":"ollama","served":false,"sizeBytes":5})"},
      {"m6\xC2\xA0\x61\x62\x63 2\xE2\x80\x83MB\r",
       R"({"installed":true,"modelId":"m6","runtime":"ollama","served":false,"sizeBytes":2000000})"},
      {"   \t ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const json::Array entries = parse_ollama_list(std::string("NAME ID SIZE MODIFIED\n") + c.line + "\nlast 1 B");
    ASSERT_EQ(entries.size(), *c.entry != '\0' ? 2u : 1u);
    if (*c.entry != '\0') {
      EXPECT_EQ(json::write_compact(entries[0]), c.entry);
    }
  }
  EXPECT_TRUE(parse_ollama_list("").empty());
  EXPECT_TRUE(parse_ollama_list("NAME ID SIZE MODIFIED").empty());
  // The first line is skipped whatever it holds.
  EXPECT_EQ(parse_ollama_list("a 1 B\nb 2 B").size(), 1u);
}

TEST_F(ModelCommandsTest, ListReadsTheProgramsOutput) {
  bin_.write("list.txt", "NAME  ID  SIZE  MODIFIED\nllama3:latest 365c0bd3c000 4.7 GB 2 weeks ago\n\nm1 x 12 kb now\n");
  for (const char* payload : {"null", "{}", "[]", R"({"runtime":null})", R"({"runtime":"ollama"})", R"(["ollama"])"}) {
    SCOPED_TRACE(payload);
    auto out = list(payload);
    EXPECT_EQ(result_text(out),
              R"({"models":[{"installed":true,"modelId":"llama3:latest","runtime":"ollama","served":false,)"
              R"("sizeBytes":4700000000},{"installed":true,"modelId":"m1","runtime":"ollama","served":false,)"
              R"("sizeBytes":12000}]})");
  }
  EXPECT_EQ(logs_.count("llm.model.list done command_id=cmd-1 models=2"), 6) << logs_.text();
}

TEST_F(ModelCommandsTest, ListIsEmptyWhenItCannotList) {
  bin_.write("list.txt", "NAME\nm 1 GB\n");
  // Another runtime runs nothing.
  bin_.write("list.hang", "");
  EXPECT_EQ(result_text(list(R"({"runtime":"mlx"})")), R"({"models":[]})");
  // A program that does not end is killed at the bound.
  EXPECT_EQ(result_text(list("{}", std::chrono::milliseconds(300))), R"({"models":[]})");
  std::filesystem::remove(bin_ / "list.hang");
  // A failing run.
  bin_.write("list.exit", "3");
  EXPECT_EQ(result_text(list("{}")), R"({"models":[]})");
  // No program.
  ScopedEnv none("PATH", empty_.path().string());
  EXPECT_EQ(result_text(list("{}")), R"({"models":[]})");
  EXPECT_EQ(logs_.count("llm.model.list done command_id=cmd-1 models=0"), 4) << logs_.text();
}

// The local daemon `ollama list` asks may be anyone's listener on its port:
// a listing larger than any real one (some 800 models of a real line's size)
// is none, whatever it holds, instead of one entry per line.
TEST_F(ModelCommandsTest, AListingPastItsBytesIsEmpty) {
  std::string listing = "NAME ID SIZE MODIFIED\n";
  for (int i = 0; listing.size() <= 2 * system_info::kMaxCapturedBytes; ++i) {
    listing += "m" + std::to_string(i) + " 1 GB\n";
  }
  bin_.write("list.txt", listing);
  EXPECT_EQ(result_text(list("{}")), R"({"models":[]})");
  bin_.write("list.txt", listing.substr(0, listing.rfind('\n', system_info::kMaxCapturedBytes) + 1));
  EXPECT_NE(result_text(list("{}")), R"({"models":[]})");
}

TEST_F(ModelCommandsTest, UnreadableListPayloads) {
  struct Case {
    const char* payload;
    const char* message;
  } cases[] = {
      {R"({"runtime":5})", "llm.model.list payload invalid: invalid type: integer `5`, expected a string"},
      {R"(["ollama","x"])", "llm.model.list payload invalid: invalid length 2, expected fewer elements in array"},
      {R"("ollama")", "llm.model.list payload invalid: invalid type: string \"ollama\", expected struct ListPayload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto out = list(c.payload);
    ASSERT_TRUE(std::holds_alternative<handlers::Invalid>(out));
    EXPECT_EQ(message_of(out), c.message);
  }
}

TEST_F(ModelCommandsTest, InstallStartsATrimmedPullAndReturns) {
  auto out = install(R"({"runtime":"ollama","modelId":" llama3 ","source":null})");
  EXPECT_EQ(result_text(out), R"({"modelId":"llama3","runtime":"ollama","status":"started"})");
  EXPECT_EQ(logs_.count("llm.model.install started (async ollama pull) command_id=cmd-1 model=llama3"), 1)
      << logs_.text();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(bin_ / "pull.args"); }));
  EXPECT_EQ(TempDir::read(bin_ / "pull.args"), "pull\nllama3\n");
}

TEST_F(ModelCommandsTest, LibraryNamesWithANamespaceArePulled) {
  auto out = install(R"({"runtime":"ollama","modelId":"user/model:v1.5"})");
  EXPECT_EQ(result_text(out), R"({"modelId":"user/model:v1.5","runtime":"ollama","status":"started"})");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(bin_ / "pull.args"); }));
  EXPECT_EQ(TempDir::read(bin_ / "pull.args"), "pull\nuser/model:v1.5\n");
}

TEST_F(ModelCommandsTest, AnEndedPullIsReaped) {
  Result<pid_t> pid = start_ollama_pull("m", slots());
  ASSERT_TRUE(pid.ok()) << pid.error().message();
  // Its own session: it leads it.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(bin_ / "pull.args"); }));
  const std::filesystem::path proc = "/proc/" + std::to_string(*pid);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(proc); })) << "still there (a zombie?)";
}

// Downloads run past the command that asked for them: only a few at once,
// one past them refused with the bound named; once they end there is room
// again.
TEST_F(ModelCommandsTest, OnlyAFewPullsRunAtOnce) {
  bin_.write("pull.hang", "");
  for (std::size_t i = 0; i < kMaxRunningPulls; ++i) {
    EXPECT_EQ(result_text(install(R"({"runtime":"ollama","modelId":"m)" + std::to_string(i) + R"("})")),
              R"({"modelId":"m)" + std::to_string(i) + R"(","runtime":"ollama","status":"started"})");
  }
  EXPECT_EQ(result_text(install(R"({"runtime":"ollama","modelId":"more"})")),
            R"({"error":"failed to spawn `ollama pull`: 4 model downloads already run, the most at once; ask again )"
            R"(once one has ended","modelId":"more","runtime":"ollama","status":"failed"})");
  std::filesystem::remove(bin_ / "pull.hang");
  EXPECT_TRUE(eventually([&] {
    return result_text(install(R"({"runtime":"ollama","modelId":"later"})")).find("started") != std::string::npos;
  }));
}

// A download holds its slot while any process of it runs, whichever life
// of the agent counts: one whose first process handed its work on and
// ended still counts, a count made afresh over the same folder (the
// agent's next life) finds every slot held, and none is free again before
// the workers end.
TEST_F(ModelCommandsTest, ADownloadCountsWhileAnyOfItsProcessesRunsWhicheverLifeOfTheAgentCounts) {
  bin_.write("pull.hang", "");
  bin_.write("pull.handoff", "");
  for (std::size_t i = 0; i < kMaxRunningPulls; ++i) {
    Result<pid_t> pid = start_ollama_pull("m" + std::to_string(i), slots());
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    // Its first process is gone: only its worker holds the slot.
    const std::filesystem::path proc = "/proc/" + std::to_string(*pid);
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(proc); }));
  }
  EXPECT_EQ(result_text(install(R"({"runtime":"ollama","modelId":"more"})")),
            R"({"error":"failed to spawn `ollama pull`: 4 model downloads already run, the most at once; ask again )"
            R"(once one has ended","modelId":"more","runtime":"ollama","status":"failed"})");
  std::filesystem::remove(bin_ / "pull.hang");
  std::filesystem::remove(bin_ / "pull.handoff");
  EXPECT_TRUE(eventually([&] {
    return result_text(install(R"({"runtime":"ollama","modelId":"later"})")).find("started") != std::string::npos;
  }));
}

// Without a folder to count them in, no download starts.
TEST_F(ModelCommandsTest, WithoutSlotsNoDownloadStarts) {
  command_ = command_with(R"({"runtime":"ollama","modelId":"m"})", K::LlmModelInstall);
  EXPECT_EQ(result_text(vesk::testing::run_async(llm_model_install_run(InstallContext{}, command_))),
            R"({"error":"failed to spawn `ollama pull`: no folder of the agent's own to count the running downloads )"
            R"(in","modelId":"m","runtime":"ollama","status":"failed"})");
  EXPECT_FALSE(std::filesystem::exists(bin_ / "pull.args"));
}

// Handing the pull to the service's unit of its own waits on that unit: a
// busy unit keeps the start waiting for seconds (here a socket that takes
// the connection and never answers), while the runtime's thread goes on
// with everything else.
TEST_F(ModelCommandsTest, AnInstallWaitingOnTheServiceHoldsNoRuntimeThread) {
  TempDir place;
  // The socket's folder, its owner's alone, beside where the door goes.
  const std::filesystem::path socket_path = place / "socket" / "unattended.socket";
  std::filesystem::create_directories(socket_path.parent_path());
  ::chmod(socket_path.parent_path().c_str(), 0700);
  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  struct HandedTo {
    explicit HandedTo(const std::filesystem::path& socket) {
      const platform::process::UnattendedSocketPlace place{socket, ::geteuid()};
      EXPECT_TRUE(platform::process::hand_unattended_socket(place).ok());
      platform::process::use_unattended_host(platform::process::HeldUnattendedSocket::take(place));
    }
    ~HandedTo() { platform::process::use_unattended_host(std::nullopt); }
  } handed(socket_path);

  runtime::BlockingPool pool(1);
  boost::asio::io_context io;
  std::vector<std::string> order;
  command_ = command_with(R"({"runtime":"ollama","modelId":"m"})", K::LlmModelInstall);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await llm_model_install_run(context(&pool), command_);
        order.emplace_back("install");
      },
      boost::asio::detached);
  boost::asio::steady_timer other_work(io, std::chrono::milliseconds(50));
  other_work.async_wait([&](boost::system::error_code) {
    order.emplace_back("other work");
    // The unit goes away: the waiting start ends.
    ::close(listener);
  });
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"other work", "install"}));
  EXPECT_FALSE(std::filesystem::exists(bin_ / "pull.args"));
}

TEST_F(ModelCommandsTest, InstallRefusalsInTheirOrder) {
  struct Case {
    const char* payload;
    const char* result;
  } cases[] = {
      {R"({"runtime":"mlx","modelId":"m"})",
       R"J({"error":"install not yet supported for runtime 'mlx' (ollama only in this slice)","modelId":"m","runtime":"mlx","status":"failed"})J"},
      {R"({"runtime":"ollama","modelId":"  ","source":"hub"})",
       R"J({"error":"install source 'hub' not yet supported (ollama library only)","modelId":"  ","runtime":"ollama","status":"failed"})J"},
      {R"({"runtime":"ollama","modelId":" \t "})",
       R"({"error":"empty modelId","modelId":" \t ","runtime":"ollama","status":"failed"})"},
      // A first component naming a registry host pulls from that registry.
      {R"({"runtime":"ollama","modelId":" registry.example.com/library/llama3:latest "})",
       R"J({"error":"install source 'registry.example.com' not yet supported (ollama library only)","modelId":" registry.example.com/library/llama3:latest ","runtime":"ollama","status":"failed"})J"},
      {R"({"runtime":"ollama","modelId":"host:5000/m"})",
       R"J({"error":"install source 'host:5000' not yet supported (ollama library only)","modelId":"host:5000/m","runtime":"ollama","status":"failed"})J"},
      {R"({"runtime":"ollama","modelId":"localhost/m","source":"ollama"})",
       R"J({"error":"install source 'localhost' not yet supported (ollama library only)","modelId":"localhost/m","runtime":"ollama","status":"failed"})J"},
      // Of three components or more, the first is always the registry host,
      // whether or not it looks like one.
      {R"({"runtime":"ollama","modelId":"evilhost/library/llama3:latest"})",
       R"J({"error":"install source 'evilhost' not yet supported (ollama library only)","modelId":"evilhost/library/llama3:latest","runtime":"ollama","status":"failed"})J"},
      {R"({"runtime":"ollama","modelId":"registry-internal/ns/model"})",
       R"J({"error":"install source 'registry-internal' not yet supported (ollama library only)","modelId":"registry-internal/ns/model","runtime":"ollama","status":"failed"})J"},
      {R"({"runtime":"ollama","modelId":"LOCALHOST/ns/model"})",
       R"J({"error":"install source 'LOCALHOST' not yet supported (ollama library only)","modelId":"LOCALHOST/ns/model","runtime":"ollama","status":"failed"})J"},
      {R"({"runtime":"ollama","modelId":"a/b/c/d"})",
       R"J({"error":"install source 'a' not yet supported (ollama library only)","modelId":"a/b/c/d","runtime":"ollama","status":"failed"})J"},
      // A name starting with "-" would be taken for an option of `ollama pull`.
      {R"({"runtime":"ollama","modelId":" --insecure "})",
       R"({"error":"invalid modelId","modelId":" --insecure ","runtime":"ollama","status":"failed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(result_text(install(c.payload)), c.result);
  }
  ScopedEnv none("PATH", empty_.path().string());
  EXPECT_EQ(result_text(install(R"(["ollama","llama3"])")),
            R"({"error":"ollama runtime not installed on this host","modelId":"llama3","runtime":"ollama","status":"failed"})");
  EXPECT_FALSE(std::filesystem::exists(bin_ / "pull.args"));
  EXPECT_EQ(logs_.text(), "");
}

TEST_F(ModelCommandsTest, UnreadableInstallPayloads) {
  struct Case {
    const char* payload;
    const char* message;
  } cases[] = {
      {R"({"modelId":"m"})", "llm.model.install payload invalid: missing field `runtime`"},
      {R"({"runtime":"ollama"})", "llm.model.install payload invalid: missing field `modelId`"},
      {R"(["ollama"])", "llm.model.install payload invalid: invalid length 1, expected struct P with 3 elements"},
      {R"(["ollama","m",null,1])",
       "llm.model.install payload invalid: invalid length 4, expected fewer elements in array"},
      {"null", "llm.model.install payload invalid: invalid type: null, expected struct P"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto out = install(c.payload);
    ASSERT_TRUE(std::holds_alternative<handlers::Invalid>(out));
    EXPECT_EQ(message_of(out), c.message);
  }
}

}  // namespace
}  // namespace vesk::local_models
