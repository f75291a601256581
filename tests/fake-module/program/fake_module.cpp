// The fake sidecar module; what it does is described in fake_module.h.
// Every end is _exit: no exit handlers, no leak report on the module's
// streams that a test did not ask for.

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client-core/module-protocol/host_to_module.h"
#include "json/core/reader.h"
#include "json/core/value.h"
#include "json/core/writer.h"
#include "platform/fd/write_all.h"

// POSIX leaves this declaration to the program; the "env" report walks the array up to its null
// end.
extern char** environ;

namespace {

using vesk::json::Value;
namespace protocol = vesk::module_protocol;

[[noreturn]] void wait_to_be_killed() {
  // pause returns whenever a signal handler has run, so the loop goes back to waiting.
  for (;;) ::pause();
}

void pause_for(std::int64_t microseconds) {
  if (microseconds <= 0) return;
  // The time is split because tv_nsec must stay below one second: 1500000 microseconds become 1 s
  // and 500000000 ns.
  timespec ts{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
  ::nanosleep(&ts, nullptr);
}

// With `bytewise`, one write per byte, `pause_us` apart.
void write_to(int fd, std::string_view bytes, bool bytewise = false, std::int64_t pause_us = 0) {
  if (!bytewise) {
    // A failed write to standard output ends the module with code 3, as the host can no longer be
    // reached. A failure on standard error is ignored, so losing the diagnostics does not stop the
    // protocol.
    if (vesk::platform::fd::write_all(fd, bytes.data(), bytes.size()) != 0 && fd == 1) ::_exit(3);
    return;
  }
  for (const char& byte : bytes) {
    if (vesk::platform::fd::write_all(fd, &byte, 1) != 0 && fd == 1) ::_exit(3);
    pause_for(pause_us);
  }
}

// `out` on standard output and `err` on standard error, each again and
// again, one byte per write, a byte of each in turn, the pause after each
// pair, until either pipe breaks. With `whole`, each text in one write.
[[noreturn]] void trickle(std::int64_t pause_us, std::string_view out = "x", std::string_view err = "e",
                          bool whole = false) {
  if (whole) {
    for (;;) {
      if (vesk::platform::fd::write_all(1, out.data(), out.size()) != 0 ||
          vesk::platform::fd::write_all(2, err.data(), err.size()) != 0) {
        ::_exit(0);
      }
      pause_for(pause_us);
    }
  }
  // The index wraps in each text separately, so lengths may differ: "ab" and "xyz" give the pairs
  // a x, b y, a z, b x. Neither text may be empty, as the remainder would divide by zero.
  for (std::size_t i = 0;; ++i) {
    if (vesk::platform::fd::write_all(1, &out[i % out.size()], 1) != 0 ||
        vesk::platform::fd::write_all(2, &err[i % err.size()], 1) != 0) {
      ::_exit(0);
    }
    pause_for(pause_us);
  }
}

// JSON escapes a line feed inside a string, so a message with several lines of text still travels
// as one protocol line.
void send_line(const Value& message) { write_to(1, vesk::json::write_compact(message) + "\n"); }

void send_log(std::string message) {
  send_line(vesk::json::Object{{"type", "log"}, {"level", "info"}, {"message", std::move(message)}});
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The fallback stands in both for a missing key and for a value that cannot be read as a 64-bit
// integer, so a mistyped setting acts like an absent one.
std::int64_t integer_or(const Value* v, std::int64_t fallback) {
  std::int64_t out = 0;
  return v != nullptr && v->get_int64(out) ? out : fallback;
}

std::string text_or(const Value* v, std::string fallback) {
  return v != nullptr && v->is_string() ? v->as_string() : fallback;
}

bool bytewise(const Value& step) {
  const Value* v = step.find("bytewise");
  return v != nullptr && v->is_bool() && v->as_bool();
}

// What the module keeps between messages: main fills in the arguments, config and exit code, then
// passes each later message to on_message.
struct Module {
  std::vector<std::string> args;
  Value config;
  int exit_code = 0;
  // Counts commands that were ignored as well as answered ones, so "after_commands" also works
  // with "on_command": "ignore".
  std::uint64_t commands = 0;

  [[noreturn]] void end() { ::_exit(exit_code); }

  void run_steps(const Value* steps) {
    if (steps == nullptr || !steps->is_array()) return;
    for (const Value& step : steps->as_array()) run_step(step);
  }

  // The keys are tried in the order below and the first one present decides: a step with both
  // "send" and "sleep_ms" sends and does not sleep.
  void run_step(const Value& step) {
    if (const Value* message = step.find("send")) {
      send_line(*message);
    } else if (const Value* raw = step.find("raw")) {
      const std::string text = text_or(raw, "");
      // A repeat of 0 or less writes nothing.
      for (std::int64_t i = 0; i < integer_or(step.find("repeat"), 1); ++i) write_to(1, text, bytewise(step), integer_or(step.find("pause_us"), 0));
    } else if (const Value* err = step.find("stderr")) {
      const std::string text = text_or(err, "");
      for (std::int64_t i = 0; i < integer_or(step.find("repeat"), 1); ++i) write_to(2, text, bytewise(step), integer_or(step.find("pause_us"), 0));
    } else if (const Value* pause = step.find("trickle")) {
      const std::string out = text_or(step.find("out"), "x");
      const std::string err = text_or(step.find("err"), "e");
      const Value* whole = step.find("whole");
      // Empty texts are replaced because trickle takes remainders by their length. It does not
      // return, so steps after this one are not run.
      trickle(integer_or(pause, 0), out.empty() ? "x" : out, err.empty() ? "e" : err,
              whole != nullptr && whole->is_bool() && whole->as_bool());
    } else if (const Value* ms = step.find("sleep_ms")) {
      ::usleep(static_cast<useconds_t>(integer_or(ms, 0) * 1000));
    } else if (const Value* code = step.find("exit")) {
      ::_exit(static_cast<int>(integer_or(code, 0)));
    } else if (const Value* sig = step.find("signal")) {
      ::kill(::getpid(), static_cast<int>(integer_or(sig, SIGKILL)));
      // A signal that does not end the process, such as one ignored by default, leaves the module
      // waiting here instead of going on to the next step.
      wait_to_be_killed();
    } else if (step.find("close_stdout") != nullptr) {
      ::close(1);
    } else if (const Value* what = step.find("report")) {
      report(text_or(what, ""));
    } else if (const Value* jobs = step.find("leave_jobs")) {
      // A helper that leaves a job behind each time, waited for as a
      // program waits for what it starts itself, and never more.
      const std::int64_t count = integer_or(jobs, 0);
      // Each shell exits at once while its background sleep lives on for about 0.05 s, orphaned
      // and passed to another parent. Shells run one after another, so the log message goes out
      // when the last has been reaped.
      for (std::int64_t i = 0; i < count; ++i) {
        const pid_t helper = ::fork();
        if (helper == 0) {
          ::execl("/bin/sh", "sh", "-c", "sleep 0.05 & exit 0", static_cast<char*>(nullptr));
          ::_exit(127);
        }
        // The wait is repeated when a signal interrupts it, and skipped when fork failed and
        // returned -1.
        while (helper > 0 && ::waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      send_log("left " + std::to_string(count) + " jobs, pid " + std::to_string(::getpid()));
    } else if (step.find("spawn_sleeper") != nullptr) {
      // The child is a plain fork without exec, so it keeps the module's standard streams open: a
      // reader of those pipes sees no end of file while the sleeper lives, even after the module
      // has gone.
      const pid_t pid = ::fork();
      if (pid == 0) {
        // A freshly forked child does not lead a process group, which setsid requires. Afterwards
        // a signal sent to the module's group no longer reaches it.
        if (const Value* own = step.find("setsid"); own != nullptr && own->is_bool() && own->as_bool()) ::setsid();
        wait_to_be_killed();
      }
      send_log("sleeper " + std::to_string(pid));
    } else {
      // An unknown step ends the module, so a misspelt key shows up in the test instead of being
      // passed over.
      write_to(2, "fake module: unknown step " + vesk::json::write_compact(step) + "\n");
      ::_exit(2);
    }
  }

  void report(const std::string& what) {
    std::vector<std::string> lines;
    if (what == "env") {
      for (char** e = environ; *e != nullptr; ++e) lines.emplace_back(*e);
      // The environment has no set order, so sorting gives a test a stable text to compare.
      std::sort(lines.begin(), lines.end());
    } else if (what == "cwd") {
      char buf[4096];
      lines.emplace_back(::getcwd(buf, sizeof buf) != nullptr ? buf : "?");
    } else if (what == "args") {
      lines = args;
    }
    std::string text;
    for (const auto& l : lines) text += (text.empty() ? "" : "\n") + l;
    send_log(text);
  }

  // Runs on the one thread that reads input, so the pause before an answer also delays all later
  // messages. Ignored commands return before the pause.
  void answer(const protocol::HostCommand& command) {
    const Value* how = config.find("on_command");
    if (how != nullptr && how->is_string() && how->as_string() == "ignore") return;
    pause_for(integer_or(config.find("answer_after_ms"), 0) * 1000);
    Value outcome;
    if (how != nullptr && how->is_object()) {
      outcome = *how;
    } else {
      // Also the outcome for any "on_command" that is neither "ignore" nor an object.
      outcome = vesk::json::Object{{"status", "ok"}, {"result", command.payload}};
    }
    send_line(vesk::json::Object{{"type", "command_result"}, {"command_id", command.id}, {"outcome", outcome}});
  }

  // Messages of other kinds, such as a second start, match no branch and are dropped.
  void on_message(const protocol::HostToModule& message) {
    if (const auto* command = std::get_if<protocol::HostCommand>(&message)) {
      answer(*command);
      ++commands;
      if (const Value* after = config.find("after_commands")) {
        // The counter has already gone up and equals the wanted count once, so with "count": 2 the
        // script runs a single time, after the second answer. A missing count becomes -1, which
        // the counter does not reach.
        if (static_cast<std::int64_t>(commands) == integer_or(after->find("count"), -1)) run_steps(after->find("script"));
      }
    } else if (std::holds_alternative<protocol::HostHealthCheck>(message)) {
      Value health = vesk::json::Object{{"healthy", true}};
      if (const Value* given = config.find("on_health_check"); given != nullptr && given->is_object()) health = *given;
      // The type is set last, so a test lists just the health fields and the message is still
      // labelled correctly.
      health.as_object().set("type", "health");
      send_line(health);
    } else if (std::holds_alternative<protocol::HostStop>(message)) {
      if (text_or(config.find("on_stop"), "exit") != "ignore") end();
    }
  }
};

// Lines of the standard input, without their line feeds; false at its end.
bool read_line(std::string& buffer, std::string& line) {
  // Bytes after a line feed stay in `buffer` for the next call, so it must be the same string each
  // time. Reading "ab\ncd\ne" yields "ab" and "cd" without another read, and "e" waits for its
  // line feed; if the input ends first, it is dropped.
  while (true) {
    const auto lf = buffer.find('\n');
    if (lf != std::string::npos) {
      line = buffer.substr(0, lf);
      buffer.erase(0, lf + 1);
      return true;
    }
    char chunk[8192];
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

void handshake(const std::string& id, const std::string& version) {
  // "handshake-deaf.t1" gives "handshake-deaf", so tests can use distinct ids for one behaviour.
  // Without a dot, find returns npos and the whole id is taken.
  const std::string behaviour = id.substr(0, id.find('.'));
  if (behaviour == "handshake-silent") wait_to_be_killed();
  if (behaviour == "handshake-exit") ::_exit(0);
  if (behaviour == "handshake-log-first") {
    send_log("hello before the manifest");
    wait_to_be_killed();
  }
  if (behaviour == "handshake-garbled") {
    write_to(1, "this is not a manifest\n");
    wait_to_be_killed();
  }
  vesk::json::Array event_kinds;
  if (behaviour == "handshake-claims-vesk-x") event_kinds.push_back("vesk:x");
  send_line(vesk::json::Object{{"type", "manifest"},
                               {"id", behaviour == "handshake-wrong-id" ? id + "-other" : id},
                               {"version", behaviour == "handshake-wrong-version" ? version + "-other" : version},
                               {"origin", "platform"},
                               {"device_kind_refs", vesk::json::Array{}},
                               {"capability_refs", vesk::json::Array{}},
                               {"event_kinds", event_kinds},
                               {"command_kinds", vesk::json::Array{}}});
  // With its input left unread, what the host sends collects in the pipe until that is full.
  if (behaviour == "handshake-deaf") wait_to_be_killed();
}

}  // namespace

int main(int argc, char** argv) {
  // Checked before anything else, so this mode needs no id and reads no input. Text that is not a
  // number gives 0, meaning no pause.
  if (const char* pause = std::getenv("FAKE_MODULE_TRICKLE")) trickle(std::atoll(pause));
  Module module;
  for (int i = 1; i < argc; ++i) module.args.emplace_back(argv[i]);
  handshake(env_or_empty("VESK_MODULE_ID"), env_or_empty("VESK_MODULE_VERSION"));

  std::string buffer;
  std::string line;
  bool echo = false;
  if (!read_line(buffer, line)) ::_exit(2);
  // The first message has to be a start because the config comes with it; nothing below can be
  // decided earlier.
  auto first = protocol::read_host_to_module(line);
  if (!first.ok() || !std::holds_alternative<protocol::HostStart>(*first)) {
    write_to(2, "fake module: the first message was not start: " + line + "\n");
    ::_exit(2);
  }
  module.config = std::get<protocol::HostStart>(*first).config;
  // A config of another type is replaced by an empty object, so each lookup finds nothing and
  // takes its default.
  if (!module.config.is_object()) module.config = vesk::json::Object{};
  module.exit_code = static_cast<int>(integer_or(module.config.find("exit_code"), 0));
  if (const Value* e = module.config.find("echo_input")) echo = e->is_bool() && e->as_bool();
  // The start line was read before the config could ask for echoing, so it is copied here, ahead
  // of any output of the script.
  if (echo) write_to(2, "input: " + line + "\n");

  // The script finishes before more input is read: a step that sleeps holds back the answers to
  // commands already sent.
  module.run_steps(module.config.find("script"));
  while (read_line(buffer, line)) {
    if (echo) write_to(2, "input: " + line + "\n");
    auto message = protocol::read_host_to_module(line);
    if (!message.ok()) {
      write_to(2, "fake module: unreadable input: " + message.error().message() + "\n");
      // Unlike a bad first message, a bad later line is reported and skipped, and the session goes
      // on.
      continue;
    }
    module.on_message(*message);
  }
  if (text_or(module.config.find("on_input_end"), "exit") == "wait") wait_to_be_killed();
  module.end();
}
