#pragma once
// The process-wide log facade. Call sites name their target (the emitting
// module, e.g. "client_core::runtime") and pass fields as key=value pairs:
//
//   vesk::log::info("client_core::outbox", "event dropped", {{"kind", kind}, {"attempts", n}});
//
// Never pass a secret (token, password, seed, key) as a message or field.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vesk::log {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

struct Field {
  std::string_view key;
  std::string value;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  Field(std::string_view k, double v);
};

using Fields = std::initializer_list<Field>;

// What one event may write, whatever a peer put into it: the message and
// every field's key and value are cut to these many bytes of their escaped
// text; a cut one ends in "…[N bytes cut]", N counting the bytes of the
// text left out. The message's bound leaves room for a relayed text of
// 2,000 characters even when each is a control byte that comes out as a
// four-byte escape.
inline constexpr std::size_t kMessageCapBytes = 8192;
inline constexpr std::size_t kFieldCapBytes = 1024;
inline constexpr std::string_view kCutMark = "\u2026[";
inline constexpr std::string_view kCutUnit = " bytes cut]";

// A share of the log that a line is charged to before it is written, in
// the bytes the line writes (escaped and cut, with its time, level and
// target, and its line break): whoever caused the line pays for it, however
// far downstream it is written. take() says whether the line is written;
// a refused line is the budget's to count. Thread-safe where it is shared.
class LineBudget {
 public:
  virtual ~LineBudget() = default;
  virtual bool take(std::size_t line_bytes) = 0;
  // True while it refuses every line whatever its size: a line charged to
  // it is then not even formatted (escaping a peer's text is most of a
  // line's cost), only told to take() as a line of the largest size.
  virtual bool closed() { return false; }
};

// True when an event of `level` for `target` would be written.
bool enabled(Level level, std::string_view target);

// `text` as a log line shows it: control characters (line breaks, terminal
// escapes, NUL, the C1 controls) and bidirectional overrides written as
// escapes ("\n", "\x1b", "\u009b", "\u202e"), and so is a byte that starts
// no UTF-8 character, so that outside text can neither forge a line, drive
// the terminal nor show a line in another order than it was written. Not
// cut.
std::string escape_controls(std::string_view text);

void write(Level level, std::string_view target, std::string_view message, Fields fields = {});
// The same, charged to `budget`: nothing is written unless it takes the
// line's bytes. A line the filter leaves out costs nothing.
void write(Level level, std::string_view target, std::string_view message, Fields fields, LineBudget& budget);

// `text` escaped and cut to `cap` bytes the way a field is (kFieldCapBytes),
// for a caller that shows a peer's text by a shorter cut than that.
std::string cut_escaped(std::string_view text, std::size_t cap);

// A peer's name for something (a command's id, an event's key: the peer
// chooses its length, and every line about the thing carries it) as lines
// show it: escaped and cut at kShownPeerNameBytes; a name that is cut with
// `digest` of the whole beside it, "<first bytes>…[N bytes cut] (<digest>)",
// which tells two such names apart and finds the thing where it is kept by
// its digest. `digest` is called for a cut name only.
inline constexpr std::size_t kShownPeerNameBytes = 64;
std::string shown_peer_name(std::string_view name, std::string (*digest)(std::string_view));

// Pushes whatever the sink still buffers to its file; for a process that is
// about to end without running destructors.
void flush();

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  write(Level::Trace, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields, LineBudget& budget) {
  write(Level::Warn, target, message, fields, budget);
}
inline void info(std::string_view target, std::string_view message, Fields fields, LineBudget& budget) {
  write(Level::Info, target, message, fields, budget);
}

}  // namespace vesk::log
