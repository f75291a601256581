/*
 * Records which process is the agent's main one, and later proves that the sender of a request is
 * that very process. The record pairs the pid with the process's start time, because a pid alone
 * can be used again by a later process. Proving reads the record back, compares both values with
 * the live process and keeps that process's /proc folder open, so that later questions about its
 * capabilities reach the same process. Writer and prover both require an owner-held place that
 * group and others cannot write to.
 */
#include "platform/process/proven_asker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/errno_text.h"
#include "base/text/decimal.h"
#include "base/text/proc_stat.h"
#include "platform/fs/fs.h"
#include "platform/fs/root_only.h"
#include "platform/fs/trusted_walk.h"
#include "platform/identity/rights.h"
#include "platform/process/process.h"

namespace vesk::platform::process {
namespace {

// A stat line is a few hundred bytes, a status a few KiB; the record two
// numbers.
constexpr std::uint64_t kProcFileMaxBytes = 64 * 1024;
// The longest record fits: 10 digits of pid, a space, 20 digits of start time and the newline make
// 32 bytes.
constexpr std::uint64_t kRecordMaxBytes = 64;

// The process's /proc folder, held: reads through it fail once that
// process has ended, even when another one has its pid by then.
Result<fd::UniqueFd> open_process(const std::string& name) {
  fd::UniqueFd dir(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Error(ProcessErrc::Spawn, errno_text(errno));
  return dir;
}

// Field 22 of the process's stat: its start, in clock ticks since boot.
Result<std::uint64_t> start_time(int proc_dir) {
  // Takes the held folder and not a pid, so the number belongs to the process that was opened, and
  // the read fails once that process is gone.
  Result<std::string> stat = fs::read_file_at(proc_dir, "stat", kProcFileMaxBytes);
  if (!stat.ok()) return Error(ProcessErrc::Spawn, stat.error().message());
  const std::optional<std::uint64_t> ticks = text::proc_stat_number(*stat, 22);
  if (!ticks) return Error(ProcessErrc::Spawn, "no start time in its stat");
  return *ticks;
}

struct Recorded {
  pid_t pid = 0;
  std::uint64_t start = 0;
};

// "<pid> <start time>\n".
std::string encode(const Recorded& r) { return std::to_string(r.pid) + " " + std::to_string(r.start) + "\n"; }

std::optional<Recorded> decode(std::string_view text) {
  // The closing newline shows that the record is whole: "4242 9981" without it is refused, since
  // its last number might be cut short.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> pid = text::whole_decimal(text.substr(0, space));
  const std::optional<std::uint64_t> start = text::whole_decimal(text.substr(space + 1));
  // The upper bound comes before the cast to pid_t, so a larger number cannot turn into another
  // process's pid. Zero names no process.
  if (!pid || !start || *pid == 0 || *pid > INT32_MAX) return std::nullopt;
  return Recorded{static_cast<pid_t>(*pid), *start};
}

}  // namespace

// Looks at the process before it touches the file system, so a pid that has already ended leaves
// no folder and no record behind. The start time is read from /proc here and not taken from the
// caller.
Result<void> write_main_process_record(const MainProcessRecord& record, pid_t pid) {
  const std::filesystem::path folder = record.path.parent_path();
  const std::string name = record.path.filename().string();
  const auto failed = [&](const std::string& why) {
    return Error(ProcessErrc::Io, "cannot record the agent's main process in " + record.path.string() + ": " + why);
  };
  if (pid <= 0) return failed("no process id given");
  Result<fd::UniqueFd> process = open_process("/proc/" + std::to_string(pid));
  Result<std::uint64_t> start = process.ok() ? start_time(process->get()) : Result<std::uint64_t>(std::move(process).error());
  if (!start.ok()) return failed("process " + std::to_string(pid) + ": " + start.error().message());
  if (folder.empty() || name.empty()) return failed("not a file in a folder");
  // The folder is made where only root (or the owner) may make it, or is
  // one only they may change.
  fs::TrustedWalkOptions walk;
  walk.user = record.owner;
  walk.allow_missing = true;
  Result<fs::TrustedFolder> way = fs::walk_trusted_folder(folder, walk);
  if (!way.ok()) return failed(way.error().message());
  // At most the last folder of the path is made here; a longer missing stretch is an error.
  if (way->missing.size() > 1) return failed(way->path.string() + "/" + way->missing.back() + " does not exist");
  // EEXIST is accepted because someone else may have made the folder since the walk. What stands
  // there is judged below by its owner and mode either way. The umask can narrow the 0755 given
  // here, 077 leaving 0700, which is why the mode is set again after the checks.
  if (way->missing.size() == 1 && ::mkdirat(way->folder.get(), way->missing.front().c_str(), 0755) != 0 &&
      errno != EEXIST) {
    return failed(errno_text(errno));
  }
  // Opens the new folder by name, refusing a symbolic link in its place, or reopens the held one
  // through ".". The checks and the write that follow use this descriptor, so they concern one and
  // the same folder.
  const fd::UniqueFd dir(::openat(way->folder.get(), way->missing.empty() ? "." : way->missing.front().c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return failed(errno_text(errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return failed(errno_text(errno));
  if (st.st_uid != record.owner || (st.st_mode & 0022) != 0) return failed(folder.string() + " may be changed by others");
  // Readable by the unit that judges it, whatever the umask made of it.
  if ((st.st_mode & 07777) != 0755 && ::fchmod(dir.get(), 0755) != 0) return failed(errno_text(errno));
  fs::ReplaceOptions options;
  options.temp_prefix = name + ".tmp";
  options.mode = 0644;
  // The umask belongs to the whole process, so the old one is put back before the outcome is
  // looked at, and both returns leave it as it was.
  const mode_t umask_was = ::umask(022);
  const std::optional<fs::ReplaceFailure> replaced =
      fs::replace_in_folder(dir.get(), name, encode({pid, *start}), fs::ReaderBound(kRecordMaxBytes), options);
  ::umask(umask_was);
  if (replaced) return fs::replace_error(*replaced, folder, record.path);
  return {};
}

// Succeeds when there is nothing to remove, whether the folder or only the file is missing, so it
// can be called again or without an earlier write.
Result<void> remove_main_process_record(const MainProcessRecord& record) {
  const auto failed = [&](const std::string& why) {
    return Error(ProcessErrc::Io, "cannot remove the record of the agent's main process " + record.path.string() +
                                      ": " + why);
  };
  fs::TrustedWalkOptions walk;
  walk.user = record.owner;
  walk.allow_missing = true;
  Result<fs::TrustedFolder> way = fs::walk_trusted_folder(record.path.parent_path(), walk);
  if (!way.ok()) return failed(way.error().message());
  if (!way->missing.empty()) return {};
  if (::unlinkat(way->folder.get(), record.path.filename().c_str(), 0) != 0 && errno != ENOENT) {
    return failed(errno_text(errno));
  }
  return {};
}

// Goes from the record to the process: the record's place, owner and mode first, then its content,
// then the live process against it. Each step that fails refuses with its own reason, and an
// object exists only when all have passed.
Result<ProvenAsker> ProvenAsker::prove(pid_t pid, const MainProcessRecord& record) {
  const auto refused = [](std::string why) { return Error(ProcessErrc::Spawn, std::move(why)); };
  if (pid <= 0) return refused("the request came without its sender's credentials");
  const std::string of_record = "the record of the agent's main process (" + record.path.string() + ")";
  // The record's folder, held on a way only root (or the owner) may
  // change, and the record in it, a file only they may change.
  fs::TrustedWalkOptions walk;
  walk.user = record.owner;
  Result<fs::TrustedFolder> way = fs::walk_trusted_folder(record.path.parent_path(), walk);
  if (!way.ok()) return refused(of_record + " cannot be trusted: " + way.error().message());
  const std::string name = record.path.filename().string();
  struct stat st {};
  // Does not follow a symbolic link, so a link put in the record's place is seen as a link and
  // fails the regular file test.
  if (::fstatat(way->folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return refused(of_record + " cannot be read: " + errno_text(errno));
  }
  // 0022 are the write bits of group and others: a record with mode 0644 passes, one with 0664 is
  // refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != record.owner || (st.st_mode & 0022) != 0) {
    return refused(of_record + " cannot be trusted: it is not a file only " + fs::account_name(record.owner) +
                   " may change");
  }
  Result<std::string> read = fs::read_file_at(way->folder.get(), name, kRecordMaxBytes);
  if (!read.ok()) return refused(of_record + " cannot be read: " + read.error().message());
  const std::optional<Recorded> recorded = decode(*read);
  if (!recorded) return refused(of_record + " is malformed");
  const std::string asker = "the asking process (pid " + std::to_string(pid) + ")";
  if (recorded->pid != pid) {
    return refused(asker + " is not the agent's main process (pid " + std::to_string(recorded->pid) + ")");
  }
  // Opened before the start time is read, so that the time and whatever is read through this
  // folder later come from one process, even if the pid changes hands in between.
  Result<fd::UniqueFd> process = open_process("/proc/" + std::to_string(pid));
  if (!process.ok()) return refused(asker + " cannot be seen: " + process.error().message());
  Result<std::uint64_t> started = start_time(process->get());
  if (!started.ok()) return refused(asker + " cannot be seen: " + started.error().message());
  // Catches a pid used again: with "4242 1000" recorded, a process 4242 that started at tick 90000
  // is refused.
  if (*started != recorded->start) {
    return refused(asker + " is not the agent's main process: it started at tick " + std::to_string(*started) +
                   ", the recorded one at tick " + std::to_string(recorded->start));
  }
  // This process's own start is the yardstick for the sender's. Equal ticks are refused too,
  // because two starts within one tick cannot be put in order: a sender from tick 500 passes when
  // this process started at 501, not at 500.
  Result<fd::UniqueFd> self = open_process("/proc/self");
  Result<std::uint64_t> own_start = self.ok() ? start_time(self->get()) : Result<std::uint64_t>(std::move(self).error());
  if (!own_start.ok()) return refused("this unit's own start cannot be read: " + own_start.error().message());
  // Only a process that was alive before this one started, and is alive
  // now, is certainly the one that sent after this one was ready.
  if (*started >= *own_start) return refused(asker + " started no earlier than this unit");
  // The open folder moves into the result, which ties it to this process and not merely to its
  // number.
  return ProvenAsker(pid, std::move(*process));
}

// Reads the permitted capabilities anew through the held folder at each call. An ended process, a
// missing line or a malformed number all give false.
bool ProvenAsker::may_take_identity() const {
  Result<std::string> status = fs::read_file_at(proc_.get(), "status", kProcFileMaxBytes);
  if (!status.ok()) return false;
  // The newline in front ties the match to the start of a line; the 9 skipped below is the length
  // of this whole pattern.
  const std::size_t at = status->find("\nCapPrm:\t");
  if (at == std::string::npos) return false;
  std::string_view digits(*status);
  digits.remove_prefix(at + 9);
  digits = digits.substr(0, digits.find('\n'));
  std::uint64_t permitted = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), permitted, 16);
  // The hexadecimal number must fill the rest of the line, so one followed by other characters is
  // not accepted in part.
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  // Every bit of the mask has to be present: against a mask of 0xc0, a permitted set of 0x40 would
  // give false.
  return (permitted & identity::kIdentityRights) == identity::kIdentityRights;
}

}  // namespace vesk::platform::process
