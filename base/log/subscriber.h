#pragma once
// The process's one log subscriber: which events pass (the filter), how a
// line looks, and where it goes. Only the process entry installs it; every
// other module writes through log.h.
//
// Filter syntax (the `VESK_LOG` variable): a comma-separated list of
// directives, empty items skipped:
//   info                     events of every target at info or more severe
//   client_core=debug        one target and the targets below it ("client_core::outbox")
//   client_core              the same with every level
// Levels: off, error, warn, info, debug, trace (any letter case). The most
// specific matching target wins; a bare level covers the other targets;
// without a bare level other targets are off, so an empty list lets nothing
// through.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/result.h"
#include "base/log/log.h"

namespace spdlog::sinks {
class sink;
}

namespace vesk::log {

enum class LogErrc { AlreadyInstalled, NotInstalled, File };
constexpr std::string_view error_domain(LogErrc) { return "log"; }

class Filter {
 public:
  // Everything at info or more severe.
  static Filter info();
  // Nullopt when any directive does not parse.
  static std::optional<Filter> parse(std::string_view text);
  // The value of the filter variable as the process read it: unset (or not
  // valid UTF-8) and unparsable values give info().
  static Filter from_variable(const std::optional<std::string>& value);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through; empty when none.
  std::optional<Level> max_level() const;

 private:
  struct Directive {
    std::string target;
    int level;  // -1 = off, else a Level value
  };
  void set(std::string_view target, int level);

  std::optional<int> default_level_;
  std::vector<Directive> directives_;  // longest target first
};

struct SubscriberOptions {
  Filter filter = Filter::info();
  bool color = true;
  // Each line on the output begins with its level as the system journal
  // reads it ("<3>" error, "<4>" warning, "<6>" info, "<7>" debug and
  // trace): without it the journal takes every line for information. For an
  // output that is the journal's stream (is_journal_stream); never in files.
  bool journal_levels = false;
};

// Whether `fd` is the stream the journal gave the process: JOURNAL_STREAM
// (as the service host sets it, "<device>:<inode>" in decimal) names the
// device and inode `fd` has. Unset or malformed: false.
bool is_journal_stream(const std::optional<std::string>& journal_stream, int fd);

// Lines the process writes to its standard error itself, beside the log (the
// start's refusal, a refusal of the unattended start's unit), carry their
// level as the log's lines do when standard error is the journal's stream:
// the entry says so once (is_journal_stream on standard error), and
// error_stream_text then begins each line of `text` with the level's
// prefix; otherwise it gives `text` as it is.
void set_error_stream_levels(bool journal_levels);
std::string error_stream_text(Level level, std::string_view text);

// Colour stays on unless NO_COLOR holds a non-empty value (a value that is
// not valid UTF-8 counts as unset, leaving colour on).
bool color_from_no_color(const std::optional<std::string>& no_color_unicode_value);

// One line, without the line break:
// "2024-05-01T08:00:00.000123Z  INFO client_core::outbox: event dropped kind=x"
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, Fields fields, bool color);

// The bytes format_line writes without colour, its line break included:
// what a line is charged to a LineBudget.
std::size_t written_length(std::string_view target, std::string_view message, Fields fields);

// Installs the process-wide subscriber writing to standard output (or to
// `sink` when given, for tests) and routes events of libraries that log
// through spdlog into it. Fails when a subscriber is already installed.
Result<void> install(const SubscriberOptions& options, std::shared_ptr<spdlog::sinks::sink> sink = nullptr);

// From now on also appends every line the filter lets through, without
// colour, to `file` (created 0600 when missing, never through a link, closed
// to other users when it was open to them). The file stays open until the
// subscriber is removed; a rotation must copy and truncate it.
Result<void> append_to_file(const std::filesystem::path& file);

// An event written only to the files the log appends to (append_to_file),
// not to standard output: for what the process tells on its standard error
// itself, which the journal already takes from there.
void write_to_files(Level level, std::string_view target, std::string_view message, Fields fields = {});

// Removes the installed subscriber; events go to the start-up default again
// (info and above to standard output, no colour).
void uninstall_for_test();

}  // namespace vesk::log
