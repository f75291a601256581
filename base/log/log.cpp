#include "base/log/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/subscriber.h"
#include "base/text/ascii.h"
#include "base/text/decimal.h"
#include "base/text/utf8.h"
#include "base/text/white_space.h"

namespace vesk::log {
namespace {

constexpr int kOff = -1;

std::optional<int> parse_level(std::string_view text) {
  const std::string l = vesk::text::ascii_lower(text);
  if (l == "off") return kOff;
  if (l == "error") return static_cast<int>(Level::Error);
  if (l == "warn") return static_cast<int>(Level::Warn);
  if (l == "info") return static_cast<int>(Level::Info);
  if (l == "debug") return static_cast<int>(Level::Debug);
  if (l == "trace") return static_cast<int>(Level::Trace);
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

// "client_core" covers "client_core" and "client_core::outbox", not "client_core2".
bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err:
      return Level::Error;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::trace:
      return Level::Trace;
    default:
      return Level::Info;
  }
}

// Whether `unit`, one well-formed character of two or three bytes, is one a
// terminal or a viewer acts on rather than shows: a C1 control (U+0080 to
// U+009F: U+009B starts a terminal sequence as ESC "[" does, U+0085 breaks
// a line) or a bidirectional embedding, override or isolate (U+202A to
// U+202E, U+2066 to U+2069), which shows the rest of a line in another
// order than it was written.
bool acted_on(std::string_view unit) {
  const auto b0 = static_cast<unsigned char>(unit[0]);
  const auto b1 = static_cast<unsigned char>(unit[1]);
  if (unit.size() == 2) return b0 == 0xC2 && b1 <= 0x9F;
  if (unit.size() != 3 || b0 != 0xE2) return false;
  const auto b2 = static_cast<unsigned char>(unit[2]);
  return (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

// The code point of a well-formed sequence of two or three bytes.
std::uint32_t code_point(std::string_view unit) {
  if (unit.size() == 2) return (static_cast<std::uint32_t>(unit[0] & 0x1F) << 6) | (unit[1] & 0x3F);
  return (static_cast<std::uint32_t>(unit[0] & 0x0F) << 12) | (static_cast<std::uint32_t>(unit[1] & 0x3F) << 6) |
         (unit[2] & 0x3F);
}

// Appends one character (or one byte that is none) as the log shows it:
// control characters and the characters a terminal or viewer acts on as
// escapes ("\n", "\x1b", "\u009b", "\u202e"). A byte that starts no
// well-formed character is written as "\x.." too: read as Latin-1 (as an
// eight-bit terminal reads it) it could be a C1 control itself.
void append_unit(std::string& out, std::string_view unit, bool well_formed) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char c = unit.front();
  const auto u = static_cast<unsigned char>(c);
  if (!well_formed || (unit.size() == 1 && (u < 0x20 || u == 0x7f))) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  } else if (unit.size() > 1 && acted_on(unit)) {
    const std::uint32_t cp = code_point(unit);
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
  } else {
    out += unit;
  }
}

// Keeps one event on one line and keeps terminal control sequences out of
// the log: control characters are written as escapes. At most `cap` bytes
// of the escaped text are written; what does not fit is replaced by "…"
// and how many bytes of `text` were left out, so what one event writes has
// a known bound whatever a peer put in it (a field of control characters
// would otherwise come out four times its size).
void append_escaped(std::string& out, std::string_view text, std::size_t cap = std::string_view::npos) {
  const std::size_t start = out.size();
  std::size_t at = 0;
  while (at < text.size()) {
    // One character, or one malformed byte: a cut never falls inside a
    // character, so a cut line stays as readable as the text.
    const std::size_t length = vesk::text::utf8_sequence_length(text.substr(at));
    const std::size_t n = std::max<std::size_t>(1, length);
    const std::size_t before = out.size();
    append_unit(out, text.substr(at, n), length != 0);
    if (out.size() - start > cap) {
      out.resize(before);
      break;
    }
    at += n;
  }
  if (at == text.size()) return;
  out += kCutMark;
  out += std::to_string(text.size() - at);
  out += kCutUnit;
}

}  // namespace

std::string cut_escaped(std::string_view text, std::size_t cap) {
  std::string out;
  append_escaped(out, text, cap);
  return out;
}

std::string shown_peer_name(std::string_view name, std::string (*digest)(std::string_view)) {
  std::string shown = cut_escaped(name, kShownPeerNameBytes);
  if (shown.size() <= kShownPeerNameBytes) return shown;
  shown += " (";
  shown += digest(name);
  shown += ')';
  return shown;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

namespace {

std::string payload(std::string_view message, Fields fields) {
  std::string out;
  append_escaped(out, message, kMessageCapBytes);
  for (const auto& f : fields) {
    out += ' ';
    append_escaped(out, f.key, kFieldCapBytes);
    out += '=';
    append_escaped(out, f.value, kFieldCapBytes);
  }
  return out;
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  auto secs = micros / 1000000;
  auto frac = micros % 1000000;
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                              tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                              static_cast<long long>(frac));
  out.append(buf, static_cast<std::size_t>(n));
}

// The bytes line_from writes without colour before the body: the time
// (27), a space, the level (5), a space, the target, ":" and a space.
constexpr std::size_t kLineFrameBytes = 27 + 1 + 5 + 1 + 2;

// What a line of `body` for `target` writes without colour, its line break
// included.
std::size_t line_bytes(std::string_view target, std::string_view body) {
  return kLineFrameBytes + target.size() + body.size() + 1;
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return " INFO";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

std::string line_from(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                      std::string_view body, bool color) {
  std::string out;
  out.reserve(48 + target.size() + body.size());
  if (color) out += "\x1b[2m";
  append_timestamp(out, time);
  if (color) out += "\x1b[0m";
  out += ' ';
  if (color) out += level_colour(level);
  out += level_text(level);
  if (color) out += "\x1b[0m";
  out += ' ';
  if (color) out += "\x1b[2m";
  out += target;
  out += ':';
  if (color) out += "\x1b[0m";
  out += ' ';
  out += body;
  return out;
}

// The level prefix the journal reads from a line of a stream it holds.
std::string_view journal_prefix(Level level) {
  switch (level) {
    case Level::Error:
      return "<3>";
    case Level::Warn:
      return "<4>";
    case Level::Info:
      return "<6>";
    case Level::Debug:
    case Level::Trace:
      return "<7>";
  }
  return "<6>";
}

// Renders spdlog messages in our line format. The event's target travels as
// the message's logger name.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool color, bool journal = false) : color_(color), journal_(journal) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const Level level = from_spdlog(msg.level);
    if (journal_) {
      const std::string_view prefix = journal_prefix(level);
      dest.append(prefix.data(), prefix.data() + prefix.size());
    }
    const std::string line =
        line_from(msg.time, level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                  std::string_view(msg.payload.data(), msg.payload.size()), color_);
    dest.append(line.data(), line.data() + line.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(color_, journal_);
  }

 private:
  bool color_;
  bool journal_;
};

// A logger that can emit an event under any target name. Events of
// libraries that log through spdlog arrive with their text unescaped and
// uncut: they are escaped and cut like our own messages before they reach
// the sink.
class TargetLogger final : public spdlog::logger {
 public:
  using spdlog::logger::logger;
  void emit(std::string_view target, Level level, std::string_view body) {
    spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                 to_spdlog(level), spdlog::string_view_t(body.data(), body.size()));
    spdlog::logger::sink_it_(msg);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string body;
    append_escaped(body, std::string_view(msg.payload.data(), msg.payload.size()), kMessageCapBytes);
    spdlog::details::log_msg bounded(msg.time, msg.source, msg.logger_name, msg.level,
                                     spdlog::string_view_t(body.data(), body.size()));
    spdlog::logger::sink_it_(bounded);
  }
};

// Lines appended to a file the sink holds open; each line is one write, so
// that lines of two writers never interleave and a copy-and-truncate
// rotation loses at most the line in flight.
class AppendSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AppendSink(int fd) : fd_(fd) {}
  ~AppendSink() override { ::close(fd_); }
  AppendSink(const AppendSink&) = delete;
  AppendSink& operator=(const AppendSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk costs lines, not the agent
      done += static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
};

struct State {
  Filter filter;
  std::shared_ptr<TargetLogger> logger;
  // Where lines go: the process's output (or the test's sink) and the files
  // added later.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs;
};

std::shared_ptr<State> make_state(const SubscriberOptions& options, std::shared_ptr<spdlog::sinks::sink> sink) {
  if (!sink) sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_formatter(std::make_unique<LineFormatter>(options.color, options.journal_levels));
  sink->set_level(spdlog::level::trace);
  auto outputs = std::make_shared<spdlog::sinks::dist_sink_mt>(std::vector<spdlog::sink_ptr>{sink});
  outputs->set_level(spdlog::level::trace);
  auto logger = std::make_shared<TargetLogger>("vesk", outputs);
  const auto max = options.filter.max_level();
  logger->set_level(max ? to_spdlog(*max) : spdlog::level::off);
  logger->flush_on(spdlog::level::trace);
  return std::make_shared<State>(State{options.filter, std::move(logger), std::move(outputs)});
}

const std::shared_ptr<State>& default_state() {
  static const std::shared_ptr<State> state = make_state(SubscriberOptions{Filter::info(), false}, nullptr);
  return state;
}

std::atomic<std::shared_ptr<State>> g_installed;
std::mutex g_install_mu;

std::shared_ptr<State> current() {
  auto s = g_installed.load(std::memory_order_acquire);
  return s ? s : default_state();
}

}  // namespace

Field::Field(std::string_view k, double v) : key(k) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  value.assign(buf, r.ptr);
}

Filter Filter::info() {
  Filter f;
  f.default_level_ = static_cast<int>(Level::Info);
  return f;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = text::trim_ascii_blank(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;

    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        f.default_level_ = *level;
      } else if (valid_target(item)) {
        f.set(item, static_cast<int>(Level::Trace));
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string_view target = text::trim_ascii_blank(item.substr(0, eq));
    const auto level = parse_level(text::trim_ascii_blank(item.substr(eq + 1)));
    if (!valid_target(target) || !level) return std::nullopt;
    f.set(target, *level);
  }
  // Longest target first so the most specific directive decides.
  std::stable_sort(f.directives_.begin(), f.directives_.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  return f;
}

Filter Filter::from_variable(const std::optional<std::string>& value) {
  if (!value) return info();
  if (auto parsed = parse(*value)) return *parsed;
  return info();
}

void Filter::set(std::string_view target, int level) {
  for (auto& d : directives_) {
    if (d.target == target) {
      d.level = level;  // a later directive for the same target wins
      return;
    }
  }
  directives_.push_back({std::string(target), level});
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (target_matches(d.target, target)) return static_cast<int>(level) <= d.level;
  }
  return default_level_ && static_cast<int>(level) <= *default_level_;
}

std::optional<Level> Filter::max_level() const {
  int max = default_level_.value_or(kOff);
  for (const auto& d : directives_) max = std::max(max, d.level);
  if (max == kOff) return std::nullopt;
  return static_cast<Level>(max);
}

bool is_journal_stream(const std::optional<std::string>& journal_stream, int fd) {
  if (!journal_stream) return false;
  const std::string_view text = *journal_stream;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::optional<std::uint64_t> device = vesk::text::whole_decimal(text.substr(0, colon));
  const std::optional<std::uint64_t> inode = vesk::text::whole_decimal(text.substr(colon + 1));
  if (!device || !inode) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == *device && static_cast<std::uint64_t>(st.st_ino) == *inode;
}

namespace {
std::atomic<bool> error_stream_levels{false};
}  // namespace

void set_error_stream_levels(bool journal_levels) { error_stream_levels.store(journal_levels); }

std::string error_stream_text(Level level, std::string_view text) {
  if (!error_stream_levels.load()) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    out += journal_prefix(level);
    out += text.substr(start, end - start);
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

bool color_from_no_color(const std::optional<std::string>& no_color) {
  return !no_color || no_color->empty();
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, Fields fields, bool color) {
  return line_from(time, level, target, payload(message, fields), color);
}

std::size_t written_length(std::string_view target, std::string_view message, Fields fields) {
  return line_bytes(target, payload(message, fields));
}

Result<void> install(const SubscriberOptions& options, std::shared_ptr<spdlog::sinks::sink> sink) {
  std::lock_guard lock(g_install_mu);
  if (g_installed.load()) return Error(LogErrc::AlreadyInstalled, "a log subscriber is already installed");
  auto state = make_state(options, std::move(sink));
  g_installed.store(state, std::memory_order_release);
  spdlog::set_default_logger(state->logger);
  return ok();
}

namespace {

// The log's folder, held open, when no other user could have put it there or
// could change which folder its name leads to: every folder on the way (links
// resolved once, then followed never) is root's or the agent's and others may
// not write in it, or only keep their own entries there (the sticky bit).
// Returns kUnsafeFolder for a folder others could change, -1 with errno set
// when a folder cannot be opened.
constexpr int kUnsafeFolder = -2;

int held_log_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(folder, ec);
  if (ec) {
    errno = ec.value();
    return -1;
  }
  std::vector<std::string> names;
  for (const auto& part : resolved.relative_path()) {
    if (!part.empty()) names.push_back(part.string());
  }
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t i = 0; fd >= 0; ++i) {
    struct stat st {};
    const bool last = i == names.size();
    const bool judged = ::fstat(fd, &st) == 0;
    const bool safe_owner = st.st_uid == 0 || st.st_uid == ::geteuid();
    const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // Others may write in a sticky folder but not rename what is ours in
    // it; the log's own folder must be closed to them all the same.
    if (!judged || !safe_owner || (others_write && (last || (st.st_mode & S_ISVTX) == 0))) {
      const int why = errno;
      ::close(fd);
      errno = why;
      return judged ? kUnsafeFolder : -1;
    }
    if (last) return fd;
    const int next = ::openat(fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int next_errno = errno;
    ::close(fd);
    fd = next;
    errno = next_errno;
  }
  return -1;
}

}  // namespace

Result<void> append_to_file(const std::filesystem::path& file) {
  std::lock_guard lock(g_install_mu);
  const std::shared_ptr<State> state = g_installed.load();
  if (!state) return Error(LogErrc::NotInstalled, "no log subscriber is installed");
  const auto refused = [&file](const std::string& why) {
    return Error(LogErrc::File, "cannot open the log file " + file.string() + ": " + why);
  };
  if (!file.has_filename()) return refused("not a regular file");
  const int folder = held_log_folder(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
  if (folder == kUnsafeFolder) {
    return refused("its folder, or one on the way, belongs to another user or others may write in it");
  }
  if (folder < 0) return refused(std::strerror(errno));
  // Never through a link: the name must be the file the agent's own folder holds.
  const int fd = ::openat(folder, file.filename().c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
  const int open_errno = errno;
  ::close(folder);
  if (fd < 0) return refused(std::strerror(open_errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refused("not a regular file");
  }
  // A file another user made, or one with a second name elsewhere, would
  // carry the agent's lines to whoever reads that name.
  if (st.st_uid != ::geteuid() || st.st_nlink != 1) {
    ::close(fd);
    return refused("the file is not the agent's alone (owned by uid " + std::to_string(st.st_uid) + ", " +
                   std::to_string(st.st_nlink) + " names)");
  }
  // The log holds what the gateway asked and what failed: the agent's alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0) {
    const int err = errno;
    ::close(fd);
    return Error(LogErrc::File, "cannot open the log file " + file.string() + ": " + std::strerror(err));
  }
  auto sink = std::make_shared<AppendSink>(fd);
  sink->set_formatter(std::make_unique<LineFormatter>(false));
  sink->set_level(spdlog::level::trace);
  state->outputs->add_sink(std::move(sink));
  return ok();
}

void uninstall_for_test() {
  std::lock_guard lock(g_install_mu);
  g_installed.store(nullptr, std::memory_order_release);
  spdlog::set_default_logger(default_state()->logger);
}

bool enabled(Level level, std::string_view target) { return current()->filter.enabled(level, target); }

void flush() { current()->logger->flush(); }

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
  auto state = current();
  if (!state->filter.enabled(level, target)) return;
  state->logger->emit(target, level, payload(message, fields));
}

void write_to_files(Level level, std::string_view target, std::string_view message, Fields fields) {
  auto state = current();
  if (!state->filter.enabled(level, target)) return;
  const std::string body = payload(message, fields);
  const spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                     to_spdlog(level), spdlog::string_view_t(body.data(), body.size()));
  // Files are added under this lock (append_to_file).
  std::lock_guard lock(g_install_mu);
  for (const spdlog::sink_ptr& sink : state->outputs->sinks()) {
    if (dynamic_cast<AppendSink*>(sink.get()) != nullptr) sink->log(msg);
  }
}

void write(Level level, std::string_view target, std::string_view message, Fields fields, LineBudget& budget) {
  auto state = current();
  if (!state->filter.enabled(level, target)) return;
  if (budget.closed()) {
    (void)budget.take(std::numeric_limits<std::size_t>::max());
    return;
  }
  std::string body = payload(message, fields);
  if (!budget.take(line_bytes(target, body))) return;
  state->logger->emit(target, level, body);
}

}  // namespace vesk::log
