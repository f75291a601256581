/*
 * Checks the host snapshot along two routes. A fake set of sources with settable answers goes
 * through collect_system_info, and the resulting JSON is compared as text or key by key. The real
 * LinuxSources and run_capture work on this machine, on scripts written into a temporary folder
 * and, in a forked child, on a /proc that hides other users' processes. The parsing helpers
 * between them (version text, GPU lines, mount tables, release files) are driven by tables of
 * input and expected result.
 */
#include "host-agent/system-info/system_info.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "json/core/writer.h"
#include "tests/support/own_uid.h"
#include "tests/support/temp_dir.h"

namespace vesk::system_info {
namespace {

using namespace std::chrono_literals;

// Every source answers what the test sets; nvidia-smi gives `smi`.
class FakeSources final : public Sources {
 public:
  std::optional<std::string> os = "Linux";
  std::optional<std::string> build = "6.1.0-18-amd64";
  std::optional<std::uint32_t> major = 12;
  std::optional<std::string> host = "pos-01";
  // Total, then available: 8 GiB is 8589934592 bytes and 3 GiB is 3221225472, the figures the full
  // snapshot test expects.
  std::optional<MemoryFigures> mem = MemoryFigures{8ull << 30, 3ull << 30};
  std::vector<Volume> vols = {{"/", 5ull << 30}};
  // Unset by default, so no runtime is found and the result does not depend on what the machine
  // running the test has installed.
  std::optional<std::string> path;
  std::optional<std::string> smi;
  // Program and arguments of each capture in one flat list, appended to and not cleared between
  // calls. Mutable because capture is const in the interface.
  mutable std::vector<std::string> captured;

  std::optional<std::string> os_name() const override { return os; }
  std::optional<std::string> build_text() const override { return build; }
  std::optional<std::uint32_t> major_version() const override { return major; }
  std::optional<std::string> host_name() const override { return host; }
  std::uint64_t logical_processors() const override { return 8; }
  std::optional<MemoryFigures> memory() const override { return mem; }
  std::vector<Volume> volumes() const override { return vols; }
  // Deliberately not a whole second: 90999 ms must come out as uptime_seconds 90, which tells
  // cutting off from rounding (91).
  std::uint64_t uptime_ms() const override { return 90999; }
  ProcessCount processes{212, {}};
  ProcessCount process_count() const override { return processes; }
  std::optional<std::string> path_variable() const override { return path; }
  // Records the call before answering, and gives the same `smi` whatever program is asked for, so
  // a test that cares which one ran has to look at `captured`.
  std::optional<std::string> capture(const std::string& program, const std::vector<std::string>& args) const override {
    captured.push_back(program);
    for (const auto& a : args) captured.push_back(a);
    return smi;
  }
};

// Comparing the written text rather than the values also pins the order of the keys and the exact
// number format.
std::string text_of(const json::Value& v) { return json::write_compact(v); }

// The card's 12288 is taken as MiB: 12288 * 1048576 gives the vram_bytes 12884901888. No
// process_count_unavailable key may appear here, since the count is known.
TEST(SystemInfo, SnapshotFromSourcesHasEveryKeyInByteOrder) {
  FakeSources sources;
  sources.smi = "NVIDIA GeForce RTX 3060, 12288";
  const json::Value info = collect_system_info(sources);
  EXPECT_EQ(text_of(info),
            R"({"arch":"x86_64","cpu_cores":8,"disk_free_bytes":5368709120,)"
            R"("gpus":[{"backend":"cuda","model":"NVIDIA GeForce RTX 3060","unified_memory":false,)"
            R"("vendor":"nvidia","vram_bytes":12884901888}],"host_name":"pos-01",)"
            R"j("kernel_version":"6.1.0-18-amd64","os":"Linux","os_version":"12 (6.1.0-18-amd64)",)j"
            R"("process_count":212,"ram_free_bytes":3221225472,"ram_total_bytes":8589934592,)"
            R"("runtimes":[{"available":false,"runtime":"ollama"},{"available":false,"runtime":"llama.cpp"},)"
            R"({"available":false,"runtime":"vllm"},{"available":false,"runtime":"lmstudio"},)"
            R"({"available":false,"runtime":"mlx"}],"uptime_seconds":90})");
  // The exact list shows that nvidia-smi ran once and that the five runtimes were judged without
  // running any program. The two options matter to the parser, which expects neither a header line
  // nor units.
  const std::vector<std::string> expected = {"nvidia-smi", "--query-gpu=name,memory.total",
                                             "--format=csv,noheader,nounits"};
  EXPECT_EQ(sources.captured, expected);
}

// Everything optional is emptied at once, `smi` being unset already. Two kinds of fallback differ:
// unknown memory is reported as 0, while unknown disk space leaves its key out, so that find gives
// a null pointer.
TEST(SystemInfo, SourcesThatGiveNothingFallBack) {
  FakeSources sources;
  sources.os.reset();
  sources.build.reset();
  sources.major.reset();
  sources.host.reset();
  sources.mem.reset();
  sources.vols.clear();
  const json::Value info = collect_system_info(sources);
  EXPECT_EQ(info.find("os")->as_string(), "unknown");
  EXPECT_EQ(info.find("kernel_version")->as_string(), "unknown");
  // A missing build text shows as nothing between the brackets here, although kernel_version says
  // "unknown" for the same gap.
  EXPECT_EQ(info.find("os_version")->as_string(), "0 ()");
  EXPECT_EQ(info.find("host_name")->as_string(), "unknown");
  EXPECT_EQ(info.find("ram_total_bytes")->as_uint(), 0u);
  EXPECT_EQ(info.find("ram_free_bytes")->as_uint(), 0u);
  EXPECT_EQ(info.find("disk_free_bytes"), nullptr);
  EXPECT_EQ(text_of(*info.find("gpus")), "[]");
}

// The build text counts as a build number only when all of it is a number, with an optional plus
// sign, that fits 32 bits. So 22000 turns major 10 into 11, 21999 leaves it at 10, and neither
// "22000a" nor a kernel release such as "6.1.0-18-amd64" overrides the given major.
TEST(SystemInfo, VersionRules) {
  struct Case {
    std::optional<std::string> build;
    std::optional<std::uint32_t> major;
    std::string expected;
  };
  const Case cases[] = {
      {"22000", 10, "11 (22000)"},
      {"+22631", 10, "11 (+22631)"},
      {"21999", 10, "10 (21999)"},
      {"22000a", 10, "10 (22000a)"},
      {"99999999999", 10, "10 (99999999999)"},  // overflows u32: not a build number
      {std::nullopt, 10, "10 ()"},
      {"6.1.0-18-amd64", 12, "12 (6.1.0-18-amd64)"},
      {"6.1.0-18-amd64", std::nullopt, "0 (6.1.0-18-amd64)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os_version_text(c.build, c.major), c.expected) << c.build.value_or("<none>");
  }
  // Once more through the whole snapshot: a missing build text must not discard a major version
  // that is known.
  FakeSources no_build;
  no_build.build.reset();
  no_build.major = 10;
  const json::Value info = collect_system_info(no_build);
  EXPECT_EQ(info.find("kernel_version")->as_string(), "unknown");
  EXPECT_EQ(info.find("os_version")->as_string(), "10 ()");
}

// A line needs a non-empty name and an unsigned number after the first comma; fields after that
// are ignored. The size must still fit 64 bits once turned into bytes: 17592186044416 is 2^44, and
// times 2^20 that is 2^64, one too many.
TEST(SystemInfo, GpuLines) {
  struct Case {
    std::string output;
    std::string expected;
  };
  const std::string rtx =
      R"({"backend":"cuda","model":"NVIDIA GeForce RTX 3060","unified_memory":false,"vendor":"nvidia",)"
      R"("vram_bytes":12884901888})";
  const Case cases[] = {
      {"NVIDIA GeForce RTX 3060, 12288", "[" + rtx + "]"},
      {"Tesla T4,+15360",
       R"([{"backend":"cuda","model":"Tesla T4","unified_memory":false,"vendor":"nvidia","vram_bytes":16106127360}])"},
      {"GPU X, [N/A]", "[]"},
      {"GPU X", "[]"},
      {", 4096", "[]"},
      {"GPU X, -1", "[]"},
      {"GPU X, 18446744073709551616", "[]"},  // does not fit u64
      {"GPU X, 17592186044416", "[]"},        // fits u64, its byte count does not
      {"A, 100, extra",
       R"([{"backend":"cuda","model":"A","unified_memory":false,"vendor":"nvidia","vram_bytes":104857600}])"},
      {"NVIDIA GeForce RTX 3060, 12288\r\nGPU X\r\nNVIDIA GeForce RTX 3060, 12288\n", "[" + rtx + "," + rtx + "]"},
  };
  // The last case has mixed line ends and a bad line in the middle: that line alone is dropped,
  // and two identical cards stay two entries, as a host may hold two of the same model.
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(json::Value(parse_gpu_lines(c.output))), c.expected) << c.output;
  }
}

// The root mount wins even where another volume has more room (10 GB over 30 GB), and its place in
// the list does not matter. "/rootfs" must not pass for it by its first character.
TEST(SystemInfo, DiskFreePrefersTheRootMountElseTheLargest) {
  EXPECT_EQ(pick_disk_free({{"/data", 10'000'000'000}, {"/srv", 20'000'000'000}}), 20'000'000'000u);
  EXPECT_EQ(pick_disk_free({{"/data", 30'000'000'000}, {"/", 10'000'000'000}, {"//", 1}}), 10'000'000'000u);
  EXPECT_EQ(pick_disk_free({{"/rootfs", 1}, {"/", 2}}), 2u);
  EXPECT_EQ(pick_disk_free({}), std::nullopt);
}

// Each test gets a fixture object of its own, and with it a separate temporary folder, so files
// written by one test cannot be found by another.
class PathFolder : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::filesystem::path file(const std::string& name, mode_t mode = 0755) {
    // The mode is set by a chmod after writing, because a mode given at creation would be cut by
    // the umask of whoever runs the tests.
    const std::filesystem::path p = dir.write(name, "#!/bin/sh\n");
    ::chmod(p.c_str(), mode);
    return p;
  }
};

// The report's names are not the names sought: "lmstudio" is found by a file lms, and "llama.cpp"
// is looked for as llama-cli. The entries keep their order and are all present whether available
// or not.
TEST_F(PathFolder, RuntimesFollowThePath) {
  std::filesystem::create_directories(dir / "bin" / "ollama");  // a folder does not count
  file("bin/lms.exe");                                          // the exe variant does
  file("other/vllm");
  file("other/llama-cli.sh");  // another extension does not
  FakeSources sources;

  sources.path.reset();  // PATH unset
  const std::string none =
      R"([{"available":false,"runtime":"ollama"},{"available":false,"runtime":"llama.cpp"},)"
      R"({"available":false,"runtime":"vllm"},{"available":false,"runtime":"lmstudio"},)"
      R"({"available":false,"runtime":"mlx"}])";
  EXPECT_EQ(text_of(*collect_system_info(sources).find("runtimes")), none);

  // The folder that does not exist comes first on purpose: it must be passed over, not end the
  // search.
  sources.path = (dir / "missing").string() + ":" + (dir / "bin").string() + ":" + (dir / "other").string();
  EXPECT_EQ(text_of(*collect_system_info(sources).find("runtimes")),
            R"([{"available":false,"runtime":"ollama"},{"available":false,"runtime":"llama.cpp"},)"
            R"({"available":true,"runtime":"vllm"},{"available":true,"runtime":"lmstudio"},)"
            R"({"available":false,"runtime":"mlx"}])");

  // "mlx" is never sought, even when a program of that name is there.
  file("bin/mlx");
  EXPECT_EQ(text_of(collect_system_info(sources).find("runtimes")->as_array().back()),
            R"({"available":false,"runtime":"mlx"})");
}

// A runtime is available when a file of its name lies on PATH, whatever
// its mode: "lms.exe" is no program the agent may start here, and the
// report only looks.
TEST_F(PathFolder, ARuntimeIsAvailableByAFilesPresenceNotItsMode) {
  // Mode 0644 takes away execution and 0000 reading as well, so both runtimes are reported only if
  // the lookup asks what kind of entry it is and not what the agent may do with it.
  file("bin/lms.exe", 0644);
  file("bin/vllm", 0000);
  std::filesystem::create_directories(dir / "bin" / "llama-cli");  // a folder is no file
  FakeSources sources;
  sources.path = (dir / "bin").string();
  EXPECT_EQ(text_of(*collect_system_info(sources).find("runtimes")),
            R"([{"available":false,"runtime":"ollama"},{"available":false,"runtime":"llama.cpp"},)"
            R"({"available":true,"runtime":"vllm"},{"available":true,"runtime":"lmstudio"},)"
            R"({"available":false,"runtime":"mlx"}])");
}

// The folder is passed in explicitly, so the environment's PATH plays no part. A link counts by
// what it leads to: "tool" reaches a regular file, "dangling" reaches nothing.
TEST_F(PathFolder, FindOnPathFollowsLinksAndReplacesAnExtension) {
  file("real/tool");
  std::filesystem::create_directories(dir / "links");
  std::filesystem::create_symlink(dir / "real" / "tool", dir / "links" / "tool");
  std::filesystem::create_symlink(dir / "real" / "gone", dir / "links" / "dangling");
  const std::optional<std::string> path = (dir / "links").string();
  EXPECT_TRUE(find_on_path("tool", path));
  EXPECT_FALSE(find_on_path("dangling", path));
  file("real/runner.exe");
  // "runner.bin" with its extension set to "exe" is runner.exe.
  EXPECT_TRUE(find_on_path("runner.bin", (dir / "real").string()));
  EXPECT_FALSE(find_on_path("tool", std::string()));
}

// Each script tests one rule. "prints" writes "  a,b " and blank lines plus noise on standard
// error, and only "a,b" may remain. "fails" prints before exiting 1, and that output is dropped.
// Octal 351 is the byte 0xE9, which is not valid UTF-8 on its own. "reads-input" ends only because
// its input is empty, so cat returns at once. "prints-too-much" writes 70000 bytes against a bound
// of 65536.
TEST_F(PathFolder, RunCaptureGivesTrimmedOutputOrNothing) {
  struct Case {
    std::string name;
    std::string script;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"prints", "#!/bin/sh\nprintf '  %s,%s \\n\\n' \"$1\" \"$2\"\necho noise >&2\n", "a,b"},
      {"fails", "#!/bin/sh\necho partial\nexit 1\n", std::nullopt},
      {"blank", "#!/bin/sh\nprintf ' \\n\\t'\n", std::nullopt},
      {"latin1", "#!/bin/sh\nprintf 'caf\\351'\n", std::nullopt},
      {"reads-input", "#!/bin/sh\ncat\necho done\n", "done"},
      // Output past the bound is no answer, even from a program that ends well.
      {"prints-too-much", "#!/bin/sh\nhead -c 70000 /dev/zero | tr '\\0' a\n", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::filesystem::path p = dir.write(c.name, c.script);
    ::chmod(p.c_str(), 0755);
    EXPECT_EQ(run_capture(p.string(), {"a", "b"}), c.expected) << c.name;
  }
  // A program that cannot be started gives the same empty answer as one that fails, not an
  // exception.
  EXPECT_EQ(run_capture((dir / "absent").string(), {}), std::nullopt);
}

TEST_F(PathFolder, RunCaptureKillsAProgramThatDoesNotEnd) {
  // The child leaves a grandchild holding standard output; the whole group goes.
  const std::filesystem::path p = dir.write("hangs", "#!/bin/sh\necho early\nsleep 30 &\nsleep 30\n");
  ::chmod(p.c_str(), 0755);
  // A steady clock, so that setting the system time during the test cannot distort the measured
  // span.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_capture(p.string(), {}, 300ms), std::nullopt);
  // Far above the 300 ms bound to allow for a slow machine, yet far below the 30 s sleeps. Killing
  // only the shell would leave the background sleep holding the pipe open, and a reader waiting
  // for its end would sit out those 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The first script exits 2 unless it gets exactly the two expected arguments, so a changed query
// shows up as no cards. The other two print a usable line and then fail or hang: that line must
// not reach the snapshot.
TEST_F(PathFolder, NvidiaSmiOnPathFeedsTheSnapshot) {
  struct Case {
    std::string name;
    std::string script;
    std::size_t gpus;
  };
  const Case cases[] = {
      {"two cards",
       "#!/bin/sh\n[ \"$1\" = --query-gpu=name,memory.total ] && [ \"$2\" = --format=csv,noheader,nounits ] "
       "|| exit 2\nprintf 'NVIDIA GeForce RTX 3060, 12288\\nTesla T4, 15360\\n'\n",
       2},
      {"exit 1", "#!/bin/sh\necho 'A, 100'\nexit 1\n", 0},
      {"no end within the bound", "#!/bin/sh\necho 'A, 100'\nsleep 30\n", 0},
  };
  for (const Case& c : cases) {
    const std::filesystem::path p = dir.write("bin/nvidia-smi", c.script);
    ::chmod(p.c_str(), 0755);
    // The script's folder stands first so that it is found before an nvidia-smi installed on the
    // machine.
    testing::ScopedEnv path("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
    const json::Value info = collect_system_info(LinuxSources(300ms));
    EXPECT_EQ(info.find("gpus")->as_array().size(), c.gpus) << c.name;
  }
}

// The operating system's major version is its release's (Debian 12's), not
// its kernel's.
TEST(SystemInfo, TheMajorVersionIsTheOperatingSystemsRelease) {
  // The value may be bare or in either kind of quotes, and reading stops at the first character
  // that is no digit: 22.04 gives 22. The key must begin its line, so XVERSION_ID does not match.
  const struct {
    std::string text;
    std::optional<std::uint32_t> major;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", 12},
      {"NAME=Ubuntu\nVERSION_ID=22.04\n", 22},
      {"VERSION_ID='9'", 9},
      {"PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\nID=debian\n", std::nullopt},
      {"VERSION_ID=\"\"\n", std::nullopt},
      {"XVERSION_ID=12\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(os_release_major(c.text), c.major) << c.text;
  const LinuxSources sources;
  // /usr/lib/os-release is read only when the /etc one cannot be. The expectation goes through the
  // same parser, so this check also holds on a system whose release file has no VERSION_ID.
  std::optional<std::string> release = testing::TempDir::read("/etc/os-release");
  if (!release) release = testing::TempDir::read("/usr/lib/os-release");
  EXPECT_EQ(sources.major_version(), release ? os_release_major(*release) : std::nullopt);
}

// Where /proc shows the agent only its own processes (the service's
// ProtectProc=invisible), the count is taken from a control-group
// hierarchy, which lists every process once; without one it is null with
// the reason.
TEST(SystemInfo, HiddenProcessesAreCountedFromTheControlGroups) {
  // In a mountinfo line the fourth field is the folder of the file system that is mounted, the
  // fifth is the mount point, and after the lone "-" come the type, the source and the file
  // system's own options, where hidepid stands.
  const std::string machine = "22 1 0:21 / /proc rw,nosuid - proc proc rw\n";
  // Mount 900 names 22 as its parent and lies over it at /proc, so its options decide what a
  // reader of /proc sees, although the first line hides nothing.
  const std::string hidden = machine + "900 22 0:70 / /proc rw,nosuid - proc proc rw,hidepid=invisible\n";
  EXPECT_FALSE(proc_hides_processes(machine));
  EXPECT_TRUE(proc_hides_processes(hidden));
  EXPECT_TRUE(proc_hides_processes("22 1 0:21 / /proc rw - proc proc rw,hidepid=2\n"));
  EXPECT_FALSE(proc_hides_processes("22 1 0:21 / /proc rw - proc proc rw,hidepid=0\n"));
  // subset=pid takes away the files of /proc that do not belong to processes; the processes
  // themselves stay visible.
  EXPECT_FALSE(proc_hides_processes("22 1 0:21 / /proc rw - proc proc rw,subset=pid\n"));
  const std::string v1 = "32 31 0:29 / /sys/fs/cgroup/pids rw - cgroup cgroup rw,pids\n";
  // Mounted from /system.slice and not from "/", so it would show only part of the machine's
  // processes and cannot be used for a count.
  const std::string nested = "40 31 0:30 /system.slice /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";
  // The optional field "shared:9" moves everything after it one place along, so the type has to be
  // found from the "-" and not by a fixed position.
  const std::string unified = "41 31 0:31 / /sys/fs/cgroup rw shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
  // The unified hierarchy is preferred though it is listed second; the next line shows that an
  // older one with its root mounted beats a unified one without.
  EXPECT_EQ(whole_group_hierarchy(v1 + unified), "/sys/fs/cgroup");
  EXPECT_EQ(whole_group_hierarchy(nested + v1), "/sys/fs/cgroup/pids");
  EXPECT_EQ(whole_group_hierarchy(nested + machine), std::nullopt);

  testing::TempDir tree;
  // The distinct ids over the tree are 1, 2, 30 and 41, hence 4. The 0 in a.service is no process
  // id and must not add a fifth.
  tree.write("cgroup.procs", "1\n2\n");
  tree.write("system.slice/a.service/cgroup.procs", "30\n0\n");
  // A process whose threads sit in two groups counts once.
  tree.write("system.slice/b.service/cgroup.procs", "30\n41\n");
  // An empty list is a group without processes of its own and is fine. Once the file is removed
  // below, the whole count is given up, since a total that leaves out a group would be too low.
  tree.write("system.slice/cgroup.procs", "");
  EXPECT_EQ(processes_in_groups(tree.path().string()), 4u);
  std::filesystem::remove(tree.path() / "system.slice" / "cgroup.procs");
  EXPECT_EQ(processes_in_groups(tree.path().string()), std::nullopt);

  FakeSources sources;
  sources.processes = ProcessCount{std::nullopt, "why"};
  const std::string text = text_of(collect_system_info(sources));
  EXPECT_NE(text.find(R"("process_count":null,"process_count_unavailable":"why",)"), std::string::npos) << text;
}

// The same on this machine: a user that sees only its own processes in
// /proc still counts every process (here at least this test's, which is
// root's, and its own).
TEST(SystemInfo, AUserThatProcHidesOthersFromCountsThemAll) {
  // Skipped, not failed, without root: the mount and the change of user below both need it.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a /proc that hides processes takes root";
  const uid_t kOwnUser = vesk::testing::own_test_uid(0);
  // The child's only way to hand its result back, as memory is no longer shared after the fork.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The new mount namespace and the dropped user cannot be undone easily, so they are confined to
  // a child. It leaves by _exit, which runs none of the test framework's exit handlers and flushes
  // no copied buffers.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // The order matters. The namespace comes first, then its mounts are made private so that the
    // new /proc does not spread to the host, then /proc is mounted while still root. The group is
    // changed before the user, because without root the group could no longer be set. Any failure
    // exits with 3, which the parent takes as a reason to skip.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=invisible") != 0 ||
        ::setresgid(kOwnUser, kOwnUser, kOwnUser) != 0 || ::setresuid(kOwnUser, kOwnUser, kOwnUser) != 0) {
      ::_exit(3);
    }
    const ProcessCount counted = LinuxSources().process_count();
    // A missing count is sent as "null: " and its reason, so that the parent can tell it from a
    // number by its first letter and show why.
    const std::string text = counted.count ? std::to_string(*counted.count) : "null: " + counted.unavailable;
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(report[1]);
  // The parent has closed its own writing end just above; otherwise read would never report the
  // end and this loop would hang.
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  // Waiting comes after reading to the end, so the child cannot be stuck writing while the parent
  // waits for it; it also leaves no zombie behind.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "no mount namespace with a /proc of its own here";
  ASSERT_FALSE(text.empty());
  // Stops here with the reason in the message, before stoull would throw on text that is no
  // number.
  ASSERT_NE(text[0], 'n') << text;
  // Two is the least that proves the point: the child sees itself, and this test's process belongs
  // to root, so a count of visible processes alone could give 1.
  EXPECT_GE(std::stoull(text), 2u) << text;
}

// Only bounds are checked, since the true figures differ from machine to machine and change
// between two calls. It does require a release file with a numeric VERSION_ID.
TEST(SystemInfo, LinuxSourcesReadThisMachine) {
  const LinuxSources sources;
  EXPECT_EQ(sources.os_name(), "Linux");
  ASSERT_TRUE(sources.build_text().has_value());
  EXPECT_TRUE(sources.major_version().has_value());
  EXPECT_GT(sources.logical_processors(), 0u);
  ASSERT_TRUE(sources.memory().has_value());
  EXPECT_GT(sources.memory()->total_bytes, 0u);
  EXPECT_GE(sources.memory()->total_bytes, sources.memory()->available_bytes);
  EXPECT_FALSE(sources.volumes().empty());
  EXPECT_GT(sources.uptime_ms(), 0u);
  ASSERT_TRUE(sources.process_count().count.has_value()) << sources.process_count().unavailable;
  EXPECT_GT(*sources.process_count().count, 0u);
  const json::Value info = collect_system_info();
  EXPECT_EQ(info.find("runtimes")->as_array().size(), 5u);
  // Both parts can be read again for the comparison because the kernel release and the system's
  // version stay the same while it runs, unlike memory or the process count.
  EXPECT_EQ(info.find("os_version")->as_string(),
            std::to_string(*sources.major_version()) + " (" + *sources.build_text() + ")");
}

}  // namespace
}  // namespace vesk::system_info
