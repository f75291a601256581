/*
 * Builds a JSON report about the machine: system, memory, disk, graphics cards, model runtimes and
 * process count. collect_system_info asks a Sources object for raw readings and combines them
 * through free functions that hold the parsing and selection rules. LinuxSources takes its
 * readings from /proc, the os-release files, system calls and the output of a started program. A
 * reading that fails comes back empty or as zero and ends up as an absent key, an empty list,
 * "unknown", null or 0, so one failed reading does not cost the rest of the report. Nothing is
 * cached here between reports.
 */
#include "host-agent/system-info/system_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <filesystem>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include "base/text/decimal.h"
#include "base/text/utf8.h"
#include "platform/env/env.h"
#include "platform/process/control_group.h"
#include "platform/process/process.h"
#include "platform/process/trusted_program.h"

namespace vesk::system_info {
namespace {

// The architecture this program was built for.
constexpr std::string_view kArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "unknown";
#endif

// A decimal number with an optional leading "+" and digits only; nothing
// for anything else, an empty text or an overflow.
template <typename U>
std::optional<U> parse_unsigned(std::string_view text) {
  const std::optional<std::uint64_t> value = text::plus_whole_decimal(text);
  if (!value) return std::nullopt;
  // The text is always parsed as 64 bits first; narrower types then need their own range check, or
  // the cast below would wrap. As a 32-bit value "4294967296" gives nothing instead of 0.
  if constexpr (sizeof(U) < sizeof(std::uint64_t)) {
    if (*value > std::numeric_limits<U>::max()) return std::nullopt;
  }
  return static_cast<U>(*value);
}

// Reads to the end of the file in pieces rather than asking for its size, because files under
// /proc report a size of 0. An empty file gives an empty string; only a failed open or read gives
// nothing.
std::optional<std::string> read_small_file(const char* path) {
  // "e": close-on-exec, so a program started meanwhile does not get it.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path, "rbe"), &std::fclose);
  if (!in) return std::nullopt;
  std::string out;
  char piece[4096];
  std::size_t got = 0;
  while ((got = std::fread(piece, 1, sizeof piece, in.get())) > 0) out.append(piece, got);
  // fread returns 0 both at the end and on an error, so the two are told apart here. A text cut
  // short by an error is dropped whole, as its parsers could not notice the missing part.
  if (std::ferror(in.get()) != 0) return std::nullopt;
  return out;
}

// /proc/mounts writes blanks, tabs, newlines and backslashes in paths as
// three octal digits after a backslash.
std::string decode_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // An escape needs three characters after the backslash. Anything shorter, or not octal, is
    // copied through unchanged, one character at a time.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      // The first digit stops at 3 so that the value fits one byte: "\377" is 3*64 + 7*8 + 7 =
      // 255. A blank arrives as "\040", 0*64 + 4*8 + 0 = 32.
      if (digits[0] >= '0' && digits[0] <= '3' && digits[1] >= '0' && digits[1] <= '7' &&
          digits[2] >= '0' && digits[2] <= '7') {
        out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

json::Value runtime_entry(std::string_view name, bool available) {
  json::Object o;
  o.set("available", available);
  o.set("runtime", std::string(name));
  return json::Value(std::move(o));
}

// Why process_count is null.
constexpr std::string_view kHiddenNoGroups =
    "/proc shows the agent only its own processes and no control-group hierarchy is mounted to count them";
// Ends in a blank because the path of the hierarchy is appended to it.
constexpr std::string_view kHiddenGroupsUnreadable =
    "/proc shows the agent only its own processes and the control groups cannot be read at ";

}  // namespace

// ---------------------------------------------------------------------------
// The running Linux system.

std::optional<std::string> LinuxSources::os_name() const {
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  std::string name = u.sysname;
  if (name.empty() || !text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// The kernel's release string. It serves twice in the report: alone as kernel_version, and in
// parentheses inside os_version. Text that is not valid UTF-8 is refused before it can reach the
// JSON.
std::optional<std::string> LinuxSources::build_text() const {
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  std::string release = u.release;
  if (release.empty() || !text::is_valid_utf8(release)) return std::nullopt;
  return release;
}

std::optional<std::uint32_t> LinuxSources::major_version() const {
  // The system's own file, else the vendor's default (os-release(5)).
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    // The first file that can be read decides, even when it names no version: the second is a
    // fallback for an unreadable file, not for a missing VERSION_ID.
    if (const std::optional<std::string> text = read_small_file(file)) return os_release_major(*text);
  }
  return std::nullopt;
}

std::optional<std::string> LinuxSources::host_name() const {
  char buf[HOST_NAME_MAX + 1] = {};
  // The call is given one byte less than the zeroed buffer holds, so the name stays terminated
  // even if the system cuts it without writing a terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name = buf;
  if (name.empty() || !text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::uint64_t LinuxSources::logical_processors() const {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf answers -1 when it cannot tell; that becomes 0 here, not a huge unsigned number.
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

std::optional<MemoryFigures> LinuxSources::memory() const {
  const std::optional<std::string> text = read_small_file("/proc/meminfo");
  if (!text) return std::nullopt;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> available;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string key;
    std::string number;
    std::string unit;
    fields >> key >> number >> unit;
    const std::optional<std::uint64_t> kib = parse_unsigned<std::uint64_t>(number);
    // Lines without a "kB" figure are passed over, as are figures whose byte count would overflow
    // 64 bits. "MemTotal: 16384 kB" passes and gives 16384 * 1024 = 16777216 bytes.
    if (!kib || unit != "kB" || *kib > std::numeric_limits<std::uint64_t>::max() / 1024) continue;
    if (key == "MemTotal:") total = *kib * 1024;
    if (key == "MemAvailable:") available = *kib * 1024;
  }
  // Nothing is returned only when both figures are missing. With just one found, the other is
  // reported as 0, which a caller cannot tell from a true zero.
  if (!total && !available) return std::nullopt;
  return MemoryFigures{total.value_or(0), available.value_or(0)};
}

std::vector<Volume> LinuxSources::volumes() const {
  std::vector<Volume> out;
  const std::optional<std::string> text = read_small_file("/proc/self/mounts");
  if (!text) return out;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string device;
    std::string mount_field;
    fields >> device >> mount_field;
    if (mount_field.empty()) continue;
    // Decoded only after the line was split at blanks: a mount point with a blank in its name
    // would otherwise fall apart into two fields.
    const std::string mount_point = decode_mount_field(mount_field);
    struct statvfs vfs {};
    // A mount the agent cannot query is left out, and the others are still listed.
    if (::statvfs(mount_point.c_str(), &vfs) != 0) continue;
    // Block count times block size is taken in 128 bits, since the product of two 64-bit values
    // may not fit 64.
    const unsigned __int128 total = static_cast<unsigned __int128>(vfs.f_blocks) * vfs.f_frsize;
    // Pseudo file systems such as proc report no blocks at all; they hold no storage and must not
    // count as volumes.
    if (total == 0) continue;
    const unsigned __int128 free = static_cast<unsigned __int128>(vfs.f_bfree) * vfs.f_frsize;
    const auto cap = static_cast<unsigned __int128>(std::numeric_limits<std::uint64_t>::max());
    // Free space beyond the 64-bit range is capped at the maximum instead of wrapping to a small
    // number.
    out.push_back(Volume{mount_point, static_cast<std::uint64_t>(free > cap ? cap : free)});
  }
  return out;
}

std::uint64_t LinuxSources::uptime_ms() const {
  const std::optional<std::string> text = read_small_file("/proc/uptime");
  if (!text) return 0;
  // "12345.67 54321.00": seconds since boot, then idle seconds.
  const std::string_view first = std::string_view(*text).substr(0, text->find(' '));
  const std::size_t dot = first.find('.');
  // Without a dot the position is npos, and substr then takes the whole field as seconds.
  const std::optional<std::uint64_t> seconds = parse_unsigned<std::uint64_t>(first.substr(0, dot));
  if (!seconds || *seconds > std::numeric_limits<std::uint64_t>::max() / 1000) return 0;
  std::uint64_t ms = *seconds * 1000;
  if (dot != std::string_view::npos) {
    std::string_view fraction = first.substr(dot + 1);
    // The weight of the first decimal place in milliseconds, divided by ten for each further one.
    // "12345.67" gives 12345000 + 6*100 + 7*10 = 12345670; digits past the third are ignored, and
    // a character that is no digit ends the fraction.
    std::uint64_t scale = 100;
    for (const char c : fraction.substr(0, 3)) {
      if (c < '0' || c > '9') break;
      ms += static_cast<std::uint64_t>(c - '0') * scale;
      scale /= 10;
    }
  }
  return ms;
}

ProcessCount LinuxSources::process_count() const {
  // Under the service (ProtectProc=invisible) /proc lists the agent's own
  // processes only; every process is still in one group of each
  // control-group hierarchy, which anyone may list.
  const std::optional<std::string> mounts = read_small_file("/proc/self/mountinfo");
  // If mountinfo cannot be read, /proc is taken to be complete and is counted below.
  if (mounts && proc_hides_processes(*mounts)) {
    const std::optional<std::string> hierarchy = whole_group_hierarchy(*mounts);
    if (!hierarchy) return ProcessCount{std::nullopt, std::string(kHiddenNoGroups)};
    // The groups are counted only when /proc hides processes. When they cannot be read either, the
    // count stays empty and a reason is given, rather than reporting the agent's own few processes
    // as the machine's total.
    if (const std::optional<std::uint64_t> count = processes_in_groups(*hierarchy)) return ProcessCount{count, {}};
    return ProcessCount{std::nullopt, std::string(kHiddenGroupsUnreadable) + *hierarchy};
  }
  DIR* dir = ::opendir("/proc");
  // A /proc that cannot be opened gives a count of 0, not an empty count with a reason.
  if (dir == nullptr) return ProcessCount{0, {}};
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Process directories are the entries whose names are plain numbers. The parser also accepts a
    // leading "+", so that form is excluded separately.
    if (parse_unsigned<std::uint64_t>(entry->d_name) && entry->d_name[0] != '+') ++count;
  }
  ::closedir(dir);
  return ProcessCount{count, {}};
}

std::optional<std::string> LinuxSources::path_variable() const { return platform::env::get("PATH"); }

std::optional<std::string> LinuxSources::capture(const std::string& program,
                                                 const std::vector<std::string>& args) const {
  return run_capture(program, args, capture_timeout_);
}

// ---------------------------------------------------------------------------
// The snapshot and its rules.

std::optional<std::uint32_t> os_release_major(std::string_view text) {
  // Takes the leading digits of the first VERSION_ID line, with or without an opening quote:
  // VERSION_ID="22.04" gives 22. Lines before it are skipped, and a last line without a newline is
  // still examined.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.starts_with("VERSION_ID=")) continue;
    line.remove_prefix(std::string_view("VERSION_ID=").size());
    if (!line.empty() && (line.front() == '"' || line.front() == '\'')) line.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    // The first VERSION_ID line settles the answer: with no leading digit the text to parse is
    // empty and the result is nothing, without looking at later lines.
    return parse_unsigned<std::uint32_t>(line.substr(0, digits));
  }
  return std::nullopt;
}

namespace {

// One line of /proc/self/mountinfo: the root of the mount, where it is
// mounted, the file system's type and its options.
struct MountLine {
  // "/" when the file system is mounted from its top; another value means that only a subtree of
  // it is visible at the mount point.
  std::string root;
  std::string point;
  std::string type;
  // The super options from the end of the line, where proc shows hidepid, not the per-mount
  // options that stand before the "-".
  std::string options;
};

std::vector<MountLine> mount_lines(std::string_view table) {
  std::vector<MountLine> lines;
  std::istringstream in{std::string(table)};
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root point options [optional...] - type source super-options
    std::istringstream fields(line);
    std::string id, parent, device, root, point, options, word;
    if (!(fields >> id >> parent >> device >> root >> point >> options)) continue;
    // The number of optional fields varies from line to line, so the lone "-" is the only reliable
    // sign of where the type begins. A line without it exhausts the stream, and the next
    // extraction fails and skips it.
    while (fields >> word && word != "-") {
    }
    MountLine m;
    std::string source;
    if (!(fields >> m.type >> source >> m.options)) continue;
    m.root = decode_mount_field(root);
    m.point = decode_mount_field(point);
    lines.push_back(std::move(m));
  }
  return lines;
}

// How deep the group walk goes: far below any tree a service host makes.
constexpr int kMaxGroupDepth = 32;

// The pids the cgroup.procs files of the open group `dir` and its groups list.
bool collect_group_pids(int dir, int depth, std::set<std::uint64_t>& pids) {
  // Returns false when a group could not be read, so the caller can discard a partial set. The
  // pids gather in one set across the recursion, so a process that moves between groups during the
  // walk is counted once.
  const std::optional<std::vector<pid_t>> listed = platform::process::group_processes(dir);
  if (!listed) return false;
  for (const pid_t pid : *listed) pids.insert(static_cast<std::uint64_t>(pid));
  // The top group has depth 0. At the limit a group's own processes are still counted, but its
  // children are not visited and the walk still reports success.
  if (depth >= kMaxGroupDepth) return true;
  // fdopendir takes over the descriptor it is given and closedir closes it. A second one is opened
  // for that, because `dir` belongs to the caller and is still needed to open the children.
  const int listing_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return false;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return false;
  }
  bool whole = true;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // Following "." or ".." would walk the same group again or climb out of it. The control files
    // beside the child groups are not directories and drop out here too.
    if (name == "." || name == ".." || entry->d_type != DT_DIR) continue;
    const int child = ::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A group removed meanwhile took its processes with it.
    if (child < 0) continue;
    // The recursive call stands first in the "&&" so that it runs even after an earlier failure.
    whole = collect_group_pids(child, depth + 1, pids) && whole;
    ::close(child);
  }
  ::closedir(listing);
  return whole;
}

}  // namespace

// Tells from the mount table whether /proc leaves out other users' processes. "hidepid=invisible"
// or "hidepid=2" gives true; no such option, "hidepid=0" or "hidepid=off" gives false.
bool proc_hides_processes(std::string_view mountinfo) {
  bool hidden = false;
  // The last mount at /proc is the one seen (the service host mounts its
  // own over the machine's).
  for (const MountLine& m : mount_lines(mountinfo)) {
    if (m.point != "/proc" || m.type != "proc") continue;
    // Each later mount at /proc starts afresh, so an option on a covered mount does not carry over
    // to the one on top.
    hidden = false;
    std::istringstream options(m.options);
    std::string option;
    while (std::getline(options, option, ',')) {
      if (option.starts_with("hidepid=")) hidden = option != "hidepid=0" && option != "hidepid=off";
    }
  }
  return hidden;
}

// Finds a hierarchy that holds every process. A cgroup2 mount wins wherever it stands in the
// table; otherwise the first cgroup mount is used. Nothing is returned when neither is mounted
// from its top.
std::optional<std::string> whole_group_hierarchy(std::string_view mountinfo) {
  std::optional<std::string> older;
  for (const MountLine& m : mount_lines(mountinfo)) {
    // A mount of a subtree would list only the processes below that group and give too low a
    // count.
    if (m.root != "/") continue;
    if (m.type == "cgroup2") return m.point;
    if (m.type == "cgroup" && !older) older = m.point;
  }
  return older;
}

std::optional<std::uint64_t> processes_in_groups(const std::string& hierarchy) {
  const int top = ::open(hierarchy.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return std::nullopt;
  std::set<std::uint64_t> pids;
  const bool whole = collect_group_pids(top, 0, pids);
  ::close(top);
  // A partial set would pass for a true total, so one unreadable group makes the whole count
  // unavailable.
  if (!whole) return std::nullopt;
  return pids.size();
}

std::string os_version_text(const std::optional<std::string>& build, std::optional<std::uint32_t> major) {
  const std::string text = build.value_or("");
  std::uint32_t version = major.value_or(0);
  // Only a build text that is a bare number of at least 22000 overrides the major version: "22631"
  // gives "11 (22631)". A release such as "6.8.0-45-generic" is no plain number, so with major 24
  // the text is "24 (6.8.0-45-generic)". With both missing it is "0 ()".
  if (const auto number = parse_unsigned<std::uint32_t>(text); number && *number >= 22000) version = 11;
  return std::to_string(version) + " (" + text + ")";
}

// Expects one card per line as "model, MiB" and skips lines that do not fit, so one bad line does
// not lose the other cards. "Model X, 8192" becomes 8192 << 20 = 8589934592 bytes.
json::Array parse_gpu_lines(std::string_view output) {
  json::Array gpus;
  while (!output.empty()) {
    const std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    const std::string_view model = text::trim_unicode_white_space(line.substr(0, comma));
    std::string_view rest = line.substr(comma + 1);
    // Ends at the next comma, if there is one, so further columns do not spoil the number.
    const std::string_view mib_text = text::trim_unicode_white_space(rest.substr(0, rest.find(',')));
    const std::optional<std::uint64_t> mib = parse_unsigned<std::uint64_t>(mib_text);
    // A figure whose byte count would not fit is as unusable as "[N/A]".
    if (!mib || *mib > (std::numeric_limits<std::uint64_t>::max() >> 20)) continue;
    if (model.empty()) continue;

    json::Object gpu;
    gpu.set("backend", "cuda");
    gpu.set("model", std::string(model));
    gpu.set("unified_memory", false);
    gpu.set("vendor", "nvidia");
    gpu.set("vram_bytes", *mib << 20);
    gpus.emplace_back(std::move(gpu));
  }
  return gpus;
}

// The root volume's free space wins wherever it stands in the list, even when another volume has
// more. Without a root volume the largest figure is taken; an empty list gives nothing, and the
// report then omits the key.
std::optional<std::uint64_t> pick_disk_free(const std::vector<Volume>& volumes) {
  if (volumes.empty()) return std::nullopt;
  const std::filesystem::path root("/");
  std::uint64_t largest = 0;
  for (const Volume& v : volumes) {
    if (std::filesystem::path(v.mount_point) == root) return v.free_bytes;
    largest = std::max(largest, v.free_bytes);
  }
  return largest;
}

bool find_on_path(std::string_view name, const std::optional<std::string>& path_variable) {
  if (!path_variable || name.empty()) return false;
  // Presence only: a file of the name lies there, whatever its mode or
  // owner (a runtime's "lms.exe" is no program here). Whether the agent may
  // start one is judged where it starts it, never by this report.
  std::filesystem::path exe(name);
  // Replaces an existing extension rather than adding to it: "lms" becomes "lms.exe", but
  // "llama.cpp" would become "llama.exe".
  exe.replace_extension("exe");
  const auto present = [](const std::filesystem::path& candidate) {
    struct stat st {};
    // stat follows links, so a link to a file counts as present while a dangling link or a
    // directory does not.
    return ::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  };
  for (const std::filesystem::path& folder : platform::process::search_folders(*path_variable)) {
    if (present(folder / name) || present(folder / exe)) return true;
  }
  return false;
}

bool find_on_path(std::string_view name) { return find_on_path(name, platform::env::get("PATH")); }

std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout, std::optional<std::vector<std::string>> env) {
  // Judged and held as every program the agent starts as its own user: one
  // another user may change (a folder of theirs on PATH) is not run.
  const std::optional<std::string> search = platform::env::get("PATH");
  Result<platform::process::HeldProgram> judged = platform::process::trusted_program(
      program, search ? std::optional<std::string_view>(*search) : std::nullopt, ::geteuid());
  if (!judged.ok()) return std::nullopt;
  platform::process::SpawnOptions options(platform::process::StartKind::Attended);
  // The path is copied out before the next line moves the judged program away; the two lines
  // cannot change places.
  options.program = judged->path().string();
  options.held = std::move(judged).value();
  options.args = args;
  options.env = std::move(env);
  options.stdin_mode = platform::process::Stdio::Null;
  options.stdout_mode = platform::process::Stdio::Pipe;
  options.stderr_mode = platform::process::Stdio::Null;
  options.new_process_group = true;
  Result<platform::process::RunOutput> ran = platform::process::run(options, {}, timeout, kMaxCapturedBytes);
  // A timeout, cut output and a failing exit status are treated alike: the caller gets the
  // complete output of a successful run or nothing, so no parser has to cope with half an answer.
  if (!ran.ok() || ran->timed_out || ran->output_cut || !ran->status.success()) return std::nullopt;
  if (!text::is_valid_utf8(ran->out)) return std::nullopt;
  const std::string_view trimmed = text::trim_unicode_white_space(ran->out);
  // A program that succeeds but prints only white space counts as having given no answer.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

json::Value collect_system_info() {
  const LinuxSources sources;
  return collect_system_info(sources);
}

json::Value collect_system_info(const Sources& sources) {
  const std::optional<std::string> build = sources.build_text();
  const std::optional<MemoryFigures> memory = sources.memory();
  const std::optional<std::uint64_t> disk_free = pick_disk_free(sources.volumes());

  json::Array gpus;
  const std::optional<std::string> smi =
      sources.capture("nvidia-smi", {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"});
  // When the tool is absent or fails, the list stays empty and the report still carries "gpus" as
  // an empty array.
  if (smi) gpus = parse_gpu_lines(*smi);

  // Read once, so that the four searches below judge the same PATH.
  const std::optional<std::string> path = sources.path_variable();
  json::Array runtimes;
  runtimes.push_back(runtime_entry("ollama", find_on_path("ollama", path)));
  runtimes.push_back(runtime_entry("llama.cpp", find_on_path("llama-cli", path)));
  runtimes.push_back(runtime_entry("vllm", find_on_path("vllm", path)));
  runtimes.push_back(runtime_entry("lmstudio", find_on_path("lms", path)));
  runtimes.push_back(runtime_entry("mlx", false));

  json::Object info;
  info.set("arch", std::string(kArch));
  info.set("cpu_cores", sources.logical_processors());
  if (disk_free) info.set("disk_free_bytes", *disk_free);
  info.set("gpus", std::move(gpus));
  info.set("host_name", sources.host_name().value_or("unknown"));
  info.set("kernel_version", build.value_or("unknown"));
  info.set("os", sources.os_name().value_or("unknown"));
  info.set("os_version", os_version_text(build, sources.major_version()));
  const ProcessCount processes = sources.process_count();
  // The reason is written only beside a null count, so a reader can tell an unknown count from a
  // real 0.
  if (processes.count) {
    info.set("process_count", *processes.count);
  } else {
    info.set("process_count", nullptr);
    info.set("process_count_unavailable", processes.unavailable);
  }
  info.set("ram_free_bytes", memory ? memory->available_bytes : 0);
  info.set("ram_total_bytes", memory ? memory->total_bytes : 0);
  info.set("runtimes", std::move(runtimes));
  // Whole seconds, rounded down: 12345670 ms gives 12345.
  info.set("uptime_seconds", sources.uptime_ms() / 1000);
  return json::Value(std::move(info));
}

}  // namespace vesk::system_info
