/*
 * Drives the fs-read and fs-write inspection commands against real files in a temporary folder and
 * compares each outcome as text. The fixture keeps one policy, one handler context and the
 * installed set of the agent's own places; its read() and write() put the current policy into the
 * shared handle, build a command from raw JSON and run it to the end. A test therefore changes
 * policy_, context_ or the protected places first and issues commands afterwards. Outcomes are
 * flattened to strings, "retry:" or "terminal:" for failures and compact JSON for results. The
 * bind-mount case uses no fixture: it builds its own objects in a child process that ends with an
 * exit code.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/runtime/blocking_pool.h"
#include "base/text/base64.h"
#include "host-agent/inspect-fs/fs_handlers.h"
#include "json/core/reader.h"
#include "json/core/writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/loop_harness.h"
#include "tests/support/run_async.h"
#include "tests/support/temp_dir.h"
#include "platform/fs/own_places.h"

namespace vesk::inspect_fs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using inspection_policy::InspectionPolicy;

// The parse result is dereferenced unchecked, so `payload` must be well-formed JSON. Payloads
// meant to be refused are still valid JSON of the wrong shape, such as 17.
command::DeviceCommand command_of(command::DeviceCommandKind kind, std::string_view payload) {
  command::DeviceCommand cmd;
  cmd.id = "cmd-7";
  cmd.kind = kind;
  cmd.payload = *json::parse(payload);
  return cmd;
}

// The failure text ("retry: ..." or "terminal: ..."), or the result JSON.
std::string describe(const handlers::HandlerOutput& out) {
  // Denied and Invalid both read as "terminal: ", so the text alone does not show which of the two
  // came back.
  if (auto* c = std::get_if<handlers::Completed>(&out)) return json::write_compact(c->result);
  if (auto* f = std::get_if<handlers::Failed>(&out)) return "retry: " + f->message;
  if (auto* d = std::get_if<handlers::Denied>(&out)) return "terminal: " + d->message;
  if (auto* i = std::get_if<handlers::Invalid>(&out)) return "terminal: " + i->message;
  return "unexpected output";
}

// The public code a failure carries for the audit line.
std::string code_of(const handlers::HandlerOutput& out) {
  // "not a failure" is kept apart from an empty code: a failure without a public code gives an
  // empty string, which with_code() shows as "[]".
  if (auto* f = std::get_if<handlers::Failed>(&out)) return f->code;
  if (auto* d = std::get_if<handlers::Denied>(&out)) return d->code;
  if (auto* i = std::get_if<handlers::Invalid>(&out)) return i->code;
  return "not a failure";
}

// The JSON writer adds the quotes and the escapes, so the result can be spliced as it is into a
// payload or an expected result.
std::string quoted(const fs::path& p) { return json::write_compact(json::Value(p.string())); }

// One allowed root, "logs", in a temporary folder; "state" beside it stands
// for the agent's own folder.
class InspectFs : public ::testing::Test {
 protected:
  // The protected folder is logs/state, inside the allowed root, so a path can pass the policy and
  // still be refused. It is not created here; tests that need it on disk make it themselves.
  InspectFs() {
    fs::create_directories(root());
    policy_.enabled = true;
    policy_.max_per_minute = 1000;
    policy_.allowed_paths = {root().string()};
    context_.state = inspect::build_inspect_state(handle_, clock_);
    context_.blocking = &pool_;
    context_.sleeper = &runtime::real_sleeper();
    protect({dir_.path() / "logs" / "state"}, {});
  }
  ~InspectFs() override {
    // Jobs still on the pool use the installed places and the members, so they must end first. The
    // places are process-wide and have to be cleared, or the next test would start with this
    // one's.
    pool_.join();
    platform::fs::install_own_places(nullptr);
  }

  // The agent's own places, as the start installs them.
  static void protect(const std::vector<fs::path>& folders, const std::vector<fs::path>& files) {
    // Builds a complete new set instead of adding to the installed one: a test that calls this
    // again must list logs/state itself if it still wants it protected.
    auto places = std::make_shared<platform::fs::OwnPlaces>();
    for (const fs::path& f : folders) places->add_folder(f);
    for (const fs::path& f : files) places->add_file(f);
    platform::fs::install_own_places(places);
  }

  fs::path root() const { return dir_.path() / "logs"; }

  // describe(), keeping the output's public code in last_code_.
  std::string described(const handlers::HandlerOutput& out) {
    // with_code(read(...)) relies on this store: the argument is evaluated first and sets
    // last_code_, then the body of with_code() reads it.
    last_code_ = code_of(out);
    return describe(out);
  }
  // The last outcome followed by its code in brackets.
  std::string with_code(const std::string& outcome) const { return outcome + " [" + last_code_ + "]"; }

  std::string read(std::string_view payload) {
    // Replacing the policy on each call is what makes an edit to policy_ between two reads take
    // effect.
    testing::run_async(handle_->replace(policy_));
    auto cmd = command_of(command::DeviceCommandKind::AgentInspectFsRead, payload);
    return described(testing::run_async(inspect_fs_read_run(context_, cmd)));
  }
  // `more` is pasted in raw after the path, so it has to begin with a comma, as in
  // `,"max_bytes":100`.
  std::string read_path(const fs::path& p, std::string_view more = "") {
    return read(R"({"path":)" + quoted(p) + std::string(more) + "}");
  }
  std::string write(std::string_view payload) {
    testing::run_async(handle_->replace(policy_));
    auto cmd = command_of(command::DeviceCommandKind::AgentInspectFsWrite, payload);
    return described(testing::run_async(inspect_fs_write_run(context_, cmd)));
  }
  std::string write_path(const fs::path& p, std::string_view content) {
    return write(R"({"path":)" + quoted(p) + R"(,"content_base64":")" + text::encode_base64(content) + R"("})");
  }

  // Members are destroyed in reverse order: context_, which holds a plain pointer to pool_, goes
  // before the pool, and the folder goes last, when nothing uses its files any longer.
  testing::TempDir dir_;
  FakeClock clock_;
  runtime::BlockingPool pool_{2};
  inspection_policy::SharedInspectionPolicy handle_ = inspection_policy::new_inspection_policy_handle();
  InspectionPolicy policy_;
  FsContext context_;
  std::string last_code_;
};

TEST_F(InspectFs, ReadReturnsAtMostTheLimitAndSaysWhatWasLeft) {
  const std::string content(250, 'q');
  const fs::path file = dir_.write("logs/agent.log", content);
  const std::string p = quoted(file);
  // With 250 bytes on disk and a limit of 100, the first 100 come back, "size" still gives the
  // whole 250, and "truncated" is true because 100 < 250.
  EXPECT_EQ(read_path(file, R"(,"max_bytes":100)"),
            R"({"content_base64":")" + text::encode_base64(content.substr(0, 100)) + R"(","path":)" + p +
                R"(,"returned_bytes":100,"size":250,"truncated":true})");
  EXPECT_EQ(read_path(file), R"({"content_base64":")" + text::encode_base64(content) + R"(","path":)" + p +
                                 R"(,"returned_bytes":250,"size":250,"truncated":false})");
  // A limit of zero is accepted, not treated as absent: no content comes back, yet the size is
  // reported and the file counts as truncated.
  EXPECT_EQ(read_path(file, R"(,"max_bytes":0)"),
            R"({"content_base64":"","path":)" + p + R"(,"returned_bytes":0,"size":250,"truncated":true})");
  // The policy's bound wins over a larger request.
  policy_.max_read_bytes = 10;
  EXPECT_NE(read_path(file, R"(,"max_bytes":20000000)").find(R"("returned_bytes":10,)"), std::string::npos);
}

TEST_F(InspectFs, ReadRefusals) {
  fs::create_directories(root() / "sub");
  fs::create_directories(dir_.path() / "elsewhere");
  dir_.write("elsewhere/x.txt", "secret");
  // The link lies inside the allowed root and leads out of it, so a check of the path's text alone
  // would let link/x.txt through.
  fs::create_symlink(dir_.path() / "elsewhere", root() / "link");
  struct Case {
    std::string payload;
    std::string want;
  };
  // The ".." case reaches the handler as written, because joining with `/` does not normalise a
  // path. A folder in place of a file is retryable, while refusals about the path's form or place
  // are terminal.
  const Case cases[] = {
      {R"({"path":)" + quoted(root() / "link" / "x.txt") + "}", "terminal: path-link-in-chain"},
      {R"({"path":)" + quoted(root()) + "}", "terminal: path-is-root"},
      {R"({"path":)" + quoted(root() / "sub") + "}", "retry: not-a-regular-file"},
      {R"({"path":)" + quoted(dir_.path() / "elsewhere" / "x.txt") + "}", "terminal: path-not-allowed"},
      {R"({"path":"logs/x.txt"})", "terminal: path-not-absolute"},
      {R"({"path":"//srv/share/x"})", "terminal: path-network-root"},
      {R"({"path":)" + quoted(root() / ".." / "elsewhere" / "x.txt") + "}", "terminal: path-traversal"},
      {R"({"path":"/x","max_bytes":-1})",
       "terminal: agent.inspect.fs-read payload invalid: invalid value: integer `-1`, expected u64"},
      {R"({"max_bytes":1})", "terminal: agent.inspect.fs-read payload invalid: missing field `path`"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.payload), c.want) << c.payload;
}

// The audit line keeps a failure's public code, the word its text starts
// with; a text without a code of its own carries none.
TEST_F(InspectFs, EachFailureCarriesItsPublicCode) {
  fs::create_directories(root() / "sub");
  fs::create_directories(root() / "state");
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_symlink(dir_.path() / "elsewhere", root() / "link");
  // Eleven bytes become 16 base64 characters, so the expected "11 > 10" shows that the decoded
  // size is measured, not the encoded one.
  const std::string eleven = text::encode_base64(std::string(11, 'x'));
  // The commands run while this array is being filled. Elements of a braced list are initialised
  // in order, and each with_code() reads the code its own command has just stored. A trailing "[]"
  // marks a failure with no public code.
  const std::pair<std::string, std::string> cases[] = {
      {with_code(read_path(root() / "link" / "x.txt")), "terminal: path-link-in-chain [path-link-in-chain]"},
      {with_code(read_path(root())), "terminal: path-is-root [path-is-root]"},
      {with_code(read_path(root() / "sub")), "retry: not-a-regular-file [not-a-regular-file]"},
      {with_code(read_path(root() / "missing.txt")), "retry: path-not-found [path-not-found]"},
      {with_code(read_path(dir_.path() / "elsewhere" / "x.txt")), "terminal: path-not-allowed [path-not-allowed]"},
      {with_code(read(R"({"path":"logs/x.txt"})")), "terminal: path-not-absolute [path-not-absolute]"},
      {with_code(read(R"({"max_bytes":1})")),
       "terminal: agent.inspect.fs-read payload invalid: missing field `path` []"},
      {with_code(write_path(root() / "state" / "x", "y")),
       "terminal: protected-overlap: " + (root() / "state").string() + " vs " + (root() / "state").string() + " []"},
      {with_code(write_path(dir_.path() / "x", "y")), "terminal: path-not-allowed [path-not-allowed]"},
      {with_code(write(R"({"path":)" + quoted(root() / "a") + R"(,"content_base64":")" + eleven +
                       R"(","max_bytes":10})")),
       "retry: payload-too-large: 11 > 10 []"},
      {with_code(write(R"({"path":"relative","content_base64":"Zm9vYg="})")),
       "terminal: agent.inspect.fs-write content_base64 invalid: Invalid input length: 7 []"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

  // A read job that fails in itself is an I/O error.
  context_.read = [](const platform::fs::PlacesRoot&, std::span<const std::string>,
                     std::uint64_t) -> Result<secure_fs::SecureReadOutcome> {
    throw std::runtime_error("no descriptor left");
  };
  EXPECT_EQ(with_code(read_path(root() / "a.txt")), "retry: fs-io-error: no descriptor left [fs-io-error]");

  policy_.enabled = false;
  EXPECT_EQ(with_code(read("17")), "terminal: inspection-disabled [inspection-disabled]");
  EXPECT_EQ(with_code(write("17")), "terminal: inspection-disabled [inspection-disabled]");
}

TEST_F(InspectFs, AMissingFileIsRetryableAndWarnedOnce) {
  testing::LogCapture log;
  EXPECT_EQ(read_path(root() / "missing.txt"), "retry: path-not-found");
  // The capture has to exist before the read. A count of 1 also rules out two layers each logging
  // the same refusal.
  EXPECT_EQ(log.count("secure-fs rifiuta"), 1);
}

TEST_F(InspectFs, ARefusedPreambleComesBeforeThePayload) {
  policy_.enabled = false;
  // 17 is valid JSON but not an object, so parsing it would give a "payload invalid" text. Getting
  // the policy's refusal shows that the gate answers before the payload is looked at.
  EXPECT_EQ(read("17"), "terminal: inspection-disabled");
  EXPECT_EQ(write("17"), "terminal: inspection-disabled");
}

TEST_F(InspectFs, AReadHeldPast20SecondsIsGivenUp) {
  testing::LoopHarness bench;
  // If an ASSERT below returns early, the promise's destructor still makes the shared state ready,
  // so the waiting pool thread wakes and the fixture's join() can finish.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> reading{false};
  // The timeout now runs on the harness's clock, so the 20 seconds pass by advance() and not in
  // real time.
  context_.sleeper = &bench.sleeper();
  context_.read = [released, &reading](const platform::fs::PlacesRoot&, std::span<const std::string>, std::uint64_t) {
    reading = true;
    released.wait();
    return Result<secure_fs::SecureReadOutcome>(secure_fs::SecureReadOutcome{});
  };
  // The command is started by hand here instead of through read(), which would block until the
  // result; the policy must therefore be put into the handle explicitly.
  testing::run_async(handle_->replace(policy_));
  const auto cmd = command_of(command::DeviceCommandKind::AgentInspectFsRead,
                              R"({"path":)" + quoted(root() / "slow.txt") + "}");
  std::optional<std::string> got;
  testing::LogCapture log;
  bench.spawn([&]() -> boost::asio::awaitable<void> {
    auto running = inspect_fs_read_run(context_, cmd);
    got = describe(co_await std::move(running));
  });
  // Both conditions matter: the read must be held on the pool thread, and the timeout must already
  // be registered as the one sleeper. Time advanced before that would not count towards its 20
  // seconds.
  ASSERT_TRUE(bench.run_until([&] { return reading.load() && bench.sleeper().sleeping() == 1; }));
  bench.advance(19s);
  // At 19 s the command must still be pending; the next second reaches the limit exactly, which
  // fixes the bound from both sides.
  EXPECT_FALSE(got);
  bench.advance(1s);
  ASSERT_TRUE(bench.run_until([&] { return got.has_value(); }));
  // The run of spaces inside the text is part of what is compared, here and in the log line below.
  EXPECT_EQ(*got,
            "retry: fs-read-timed-out: 20s — probabile permesso di sistema mancante sulla                      "
            "cartella (macOS TCC)");
  EXPECT_EQ(log.count("fs-read scaduta: la lettura non e' tornata entro 20s — su macOS e' quasi                      "
                      "sempre un permesso"),
            1);
  // The timeout answered while the job was still waiting, as giving up does not stop it. Releasing
  // it lets the pool thread return before the fixture joins the pool.
  release.set_value();
}

TEST_F(InspectFs, WriteCreatesTheFoldersAndReplacesInOneStep) {
  // Neither "new" nor "dir" exists yet, so the first write has to make both levels below the root.
  const fs::path target = root() / "new" / "dir" / "a.txt";
  EXPECT_EQ(write_path(target, "hello"), R"({"bytes_written":5,"path":)" + quoted(target) + "}");
  EXPECT_EQ(testing::TempDir::read(target), "hello");
  // Empty content is a valid write: it leaves an existing file with zero bytes and is not taken
  // for a missing field.
  EXPECT_EQ(write_path(target, ""), R"({"bytes_written":0,"path":)" + quoted(target) + "}");
  EXPECT_EQ(testing::TempDir::read(target), "");
}

TEST_F(InspectFs, WriteRefusals) {
  fs::create_directories(root() / "sub");
  const std::string ok_path = quoted(root() / "a.txt");
  // The fixture sets no write bound, so the 100000 in the expected text is the policy's default,
  // and 100001 is the smallest size above it.
  const std::string big = text::encode_base64(std::string(100001, 'x'));
  const std::string eleven = text::encode_base64(std::string(11, 'x'));
  struct Case {
    std::string payload;
    std::string want;
  };
  // "Zm9vYg=" has 7 characters, which is no multiple of 4. Its path is relative too, so a handler
  // that looked at the path first would answer path-not-absolute.
  const Case cases[] = {
      {R"({"path":)" + ok_path + R"(,"content_base64":")" + big + R"("})", "retry: payload-too-large: 100001 > 100000"},
      {R"({"path":)" + ok_path + R"(,"content_base64":")" + eleven + R"(","max_bytes":10})",
       "retry: payload-too-large: 11 > 10"},
      // The content is judged before the path.
      {R"({"path":"relative","content_base64":"Zm9vYg="})",
       "terminal: agent.inspect.fs-write content_base64 invalid: Invalid input length: 7"},
      {R"({"path":)" + quoted(root() / "sub") + R"(,"content_base64":""})", "retry: not-a-regular-file"},
      {R"({"path":)" + quoted(root()) + R"(,"content_base64":""})", "terminal: path-is-root"},
      {R"({"path":)" + quoted(dir_.path() / "x") + R"(,"content_base64":""})", "terminal: path-not-allowed"},
      {R"({"path":)" + ok_path + "}", "terminal: agent.inspect.fs-write payload invalid: missing field `content_base64`"},
  };
  for (const Case& c : cases) EXPECT_EQ(write(c.payload), c.want) << c.payload;
  // Three cases name a.txt as their target; a refusal must not leave an empty or partial file
  // behind.
  EXPECT_FALSE(fs::exists(root() / "a.txt"));
}

TEST_F(InspectFs, WriteNeverLandsInTheAgentsOwnFolders) {
  // The allowed root holds the agent's state folder, reached directly and
  // through another allowed root that is a link to it.
  fs::create_directories(root() / "state");
  fs::create_symlink(root() / "state", dir_.path() / "state-alias");
  // The alias becomes an allowed root in its own right, so it is not refused as a link in the
  // chain, and the own-places check has to recognise the folder behind it.
  policy_.allowed_paths.push_back((dir_.path() / "state-alias").string());
  const std::string state = (root() / "state").string();
  // The text names the folder the file would land in, then the protected place. For a file
  // directly in the state folder both are the same path.
  EXPECT_EQ(write_path(root() / "state" / "config.json", "{}"), "terminal: protected-overlap: " + state + " vs " + state);
  // state/new does not exist, yet the text names it as the landing folder. The check further down
  // that it is still absent shows that the refusal comes before folders are made.
  EXPECT_EQ(write_path(root() / "state" / "new" / "x", "{}"),
            "terminal: protected-overlap: " + state + "/new vs " + state);
  // The first path is given as requested, through the alias, while the second is the protected
  // folder as it was registered.
  EXPECT_EQ(write_path(dir_.path() / "state-alias" / "config.json", "{}"),
            "terminal: protected-overlap: " + (dir_.path() / "state-alias").string() + " vs " + state);
  EXPECT_FALSE(fs::exists(root() / "state" / "config.json"));
  EXPECT_FALSE(fs::exists(root() / "state" / "new"));
  // A sibling whose name only starts the same is not inside.
  EXPECT_EQ(write_path(root() / "state2" / "x", "y"), R"({"bytes_written":1,"path":)" + quoted(root() / "state2" / "x") + "}");
}

// The allowed root holds the agent's state folder and a file of its own
// (hard linked under another name too): a read that lands on either is
// refused where it lands; the root's other files are read.
TEST_F(InspectFs, ReadNeverReachesTheAgentsOwnFiles) {
  dir_.write("logs/state/config.json", "{\"secret\":1}");
  dir_.write("logs/etc/settings.json", "{\"secret\":2}");
  dir_.write("logs/today.log", "opened\n");
  // A hard link is a second name for the same file, with no link to follow in its path, so
  // comparing paths cannot reveal that copy.json is the protected settings file.
  ASSERT_EQ(::link((root() / "etc/settings.json").c_str(), (root() / "copy.json").c_str()), 0);
  protect({root() / "state"}, {root() / "etc" / "settings.json"});
  const std::string state = (root() / "state").string();
  const std::string settings = (root() / "etc" / "settings.json").string();
  EXPECT_EQ(read_path(root() / "state" / "config.json"), "terminal: protected-overlap: " + state + " vs " + state);
  // When a single file is protected, the text pairs the folder holding the requested name with the
  // protected file; for copy.json that folder is the root itself.
  EXPECT_EQ(read_path(root() / "etc" / "settings.json"),
            "terminal: protected-overlap: " + (root() / "etc").string() + " vs " + settings);
  EXPECT_EQ(read_path(root() / "copy.json"), "terminal: protected-overlap: " + root().string() + " vs " + settings);
  EXPECT_NE(read_path(root() / "today.log").find(text::encode_base64("opened\n")), std::string::npos);
}

// A repository under an allowed folder: what git finds in its own folder
// decides which programs it starts (a hook, a signature program), so
// nothing there is written, and nothing written becomes a program.
TEST_F(InspectFs, WriteMakesNoProgramAndLeavesGitsFoldersAlone) {
  const fs::path git_dir = root() / "repo" / ".git";
  const fs::path hook = dir_.write("logs/repo/.git/hooks/pre-commit.sample", "#!/bin/sh\nexit 0\n");
  // The hook is already executable, so new content that kept its mode could be run by git.
  ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  const fs::path config = dir_.write("logs/repo/.git/config", "[core]\n");
  const std::string evil = "#!/bin/sh\ntouch /tmp/owned\n";
  // Different letter cases of .git are refused as well, since on a file system that ignores case
  // they name the same folder. ".Git" as the last component covers a target that is itself so
  // named, not just something below it.
  const fs::path refused[] = {
      hook,
      config,
      git_dir / "refs" / "heads" / "signed",
      root() / "repo" / ".GIT" / "config",
      root() / "repo" / ".Git",
      root() / "other" / ".git" / "config",  // a repository still to be made
  };
  for (const fs::path& target : refused) EXPECT_EQ(write_path(target, evil), "terminal: path-not-allowed") << target;
  // An allowed folder inside git's own is no way in either.
  policy_.allowed_paths.push_back(git_dir.string());
  // Here .git is part of the allowed root and not of the path below it, so looking at the part
  // under the root alone would miss it.
  EXPECT_EQ(write_path(git_dir / "config", evil), "terminal: path-not-allowed");
  EXPECT_EQ(testing::TempDir::read(hook), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(testing::TempDir::read(config), "[core]\n");
  // The refused write to other/.git/config must not have made its parent folders either.
  EXPECT_FALSE(fs::exists(root() / "other"));

  // Names that only look alike are ordinary files.
  for (const char* name : {".gitignore", "x.git", "git"}) {
    EXPECT_EQ(write_path(root() / "repo" / name, "a"),
              R"({"bytes_written":1,"path":)" + quoted(root() / "repo" / name) + "}");
  }
  // A program replaced keeps its read and write bits only; a new file has
  // no execute bit.
  const fs::path tool = dir_.write("logs/tool.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  // The script is 10 + 17 = 27 bytes long, and both writes below must report that count.
  const std::string written = R"({"bytes_written":)" + std::to_string(evil.size()) + R"(,"path":)";
  EXPECT_EQ(write_path(tool, evil), written + quoted(tool) + "}");
  EXPECT_EQ(write_path(root() / "new.sh", evil), written + quoted(root() / "new.sh") + "}");
  struct stat st {};
  ASSERT_EQ(::stat(tool.c_str(), &st), 0);
  // 0755 without its execute bits is 0644. The mask 07777 also brings in the setuid, setgid and
  // sticky bits, which must be clear.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((root() / "new.sh").c_str(), &st), 0);
  // For a new file just the execute bits are pinned down; its read and write bits are left open.
  EXPECT_EQ(st.st_mode & 0111, 0u);
}

// A file the agent keeps outside its state folder, under an allowed folder:
// the inspection audit log, the agent's log, the health file's folder.
TEST_F(InspectFs, WriteLeavesTheAgentsLogsAndHealthFolderAlone) {
  const fs::path audit = dir_.write("logs/audit/inspection-audit.log", "{\"error\":\"command-not-allowed\"}\n");
  // agent.log and the health folder are protected before either exists, so their refusals cannot
  // depend on finding them on disk.
  protect({root() / "health"}, {audit, root() / "agent.log"});
  const std::string overlap = "terminal: protected-overlap: ";
  // Empty content is the telling case, as a write that got through would wipe the log; its text is
  // compared again below.
  EXPECT_EQ(write_path(audit, ""), overlap + audit.parent_path().string() + " vs " + audit.string());
  EXPECT_EQ(write_path(root() / "agent.log", "forged"),  // not there yet
            overlap + root().string() + " vs " + (root() / "agent.log").string());
  EXPECT_EQ(write_path(root() / "health" / "doctor-nonce.json", "{}"),
            overlap + (root() / "health").string() + " vs " + (root() / "health").string());
  EXPECT_EQ(testing::TempDir::read(audit), "{\"error\":\"command-not-allowed\"}\n");
  EXPECT_FALSE(fs::exists(root() / "agent.log"));
  // Its neighbours are ordinary files.
  EXPECT_EQ(write_path(root() / "audit" / "other.log", "a"),
            R"({"bytes_written":1,"path":)" + quoted(root() / "audit" / "other.log") + "}");
}

// The state folder mounted a second time under an allowed folder is the same
// folder, whatever its path says. The mount is made in a mount namespace of
// the child process that runs the case, so nothing of it outlives the case.
void write_through_a_bind_mount() {
  // Without the recursive switch to private propagation, a mount made here could spread back to
  // the parent namespace. This must precede the pool, whose thread inherits the namespace of the
  // thread that starts it.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "no mount namespace: %s\n", std::strerror(errno));
    // Exit code 3 means the setup failed and 1 that a check failed; the parent accepts 0 alone.
    std::exit(3);
  }
  int failures = 0;
  {
    // The inner block ends before std::exit, which does not run the destructors of local objects;
    // without it the temporary folder would stay behind.
    testing::TempDir dir;
    const fs::path state = dir.path() / "state";
    const fs::path alias = dir.path() / "logs" / "state-mount";
    const fs::path config = dir.write("state/config.json", R"({"inspection":{"enabled":false}})");
    fs::create_directories(alias);
    // A bind mount is not a symbolic link, so resolving the alias gives the alias path again. The
    // state folder lies outside the allowed "logs" and is reached through this mount.
    if (::mount(state.c_str(), alias.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      std::fprintf(stderr, "bind mount: %s\n", std::strerror(errno));
      std::exit(3);
    }
    FakeClock clock;
    runtime::BlockingPool pool{1};
    auto handle = inspection_policy::new_inspection_policy_handle();
    InspectionPolicy policy;
    policy.enabled = true;
    policy.max_per_minute = 1000;
    policy.allowed_paths = {(dir.path() / "logs").string()};
    testing::run_async(handle->replace(policy));
    FsContext context;
    context.state = inspect::build_inspect_state(handle, clock);
    context.blocking = &pool;
    context.sleeper = &runtime::real_sleeper();
    auto places = std::make_shared<platform::fs::OwnPlaces>();
    places->add_folder(state);
    platform::fs::install_own_places(places);
    // One target exists in the state folder and the other does not, so both replacing and creating
    // are tried. The content "e30=" decodes to "{}".
    for (const fs::path& target : {alias / "config.json", alias / "new.txt"}) {
      const auto cmd = command_of(command::DeviceCommandKind::AgentInspectFsWrite,
                                  R"({"path":)" + quoted(target) + R"(,"content_base64":"e30="})");
      const std::string got = describe(testing::run_async(inspect_fs_write_run(context, cmd)));
      // rfind with position 0 can match at the start only, which makes this a prefix test; the
      // paths after the prefix are left unchecked.
      if (got.rfind("terminal: protected-overlap: ", 0) != 0) {
        std::fprintf(stderr, "%s: %s\n", target.c_str(), got.c_str());
        ++failures;
      }
    }
    if (testing::TempDir::read(config) != R"({"inspection":{"enabled":false}})") ++failures;
    // The pool is joined first so that no job still uses the mount. The alias is then detached
    // while TempDir is still alive, since a folder cannot be removed while something is mounted on
    // it.
    pool.join();
    ::umount2(alias.c_str(), MNT_DETACH);
  }
  std::exit(failures == 0 ? 0 : 1);
}

TEST(InspectFsMounts, WriteKnowsTheStateFolderMountedElsewhere) {
  // Being root is not enough, as a container may still forbid new mount namespaces, so a trial run
  // of unshare decides. The trial is not started when the user is not root.
  if (::geteuid() != 0 || std::system("unshare -m true") != 0) GTEST_SKIP() << "needs root and a mount namespace";
  // In this style the child starts the test binary afresh and runs this test up to the statement
  // below, instead of continuing from a bare fork that could inherit locks held by other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(write_through_a_bind_mount(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vesk::inspect_fs
