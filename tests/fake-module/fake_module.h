#pragma once
// A real sidecar module for tests: a small program (built by CMake) that
// speaks the module line protocol on its standard streams, so tests run the
// agent's start, framing and session against a child process, not a mock.
// Link a test with `vesk_fake_module` to get the program built and its path.
//
// Start: the module reads VESK_MODULE_ID and VESK_MODULE_VERSION. The part of
// the id before its first "." picks the first thing it writes:
//   handshake-silent         nothing at all; it waits to be killed
//   handshake-log-first      a `log` message, then waits
//   handshake-exit           nothing; it exits at once with code 0
//   handshake-garbled        a line that is not JSON, then waits
//   handshake-claims-vesk-x  a manifest claiming the event kind "vesk:x"
//   handshake-wrong-id       a manifest whose id is the given id + "-other"
//   handshake-wrong-version  a manifest whose version is the given one + "-other"
//   handshake-deaf           the manifest, then it never reads its input
//   anything else            the manifest: the given id and version, origin
//                            "platform", every list empty
//
// Then it reads the `start` message (input that ends first, or another first
// message, ends it with code 2) and its `config`, an object whose keys are
// all optional:
//   "script": [steps]        run at once after the start, in order
//   "on_command": "echo" (default: `ok` with the payload as result),
//                 "ignore" (never answered), or an outcome object written
//                 as the answer to every command
//   "answer_after_ms": n         waits n ms before answering each command
//   "on_health_check": the `health` fields to answer with (default
//                 {"healthy":true})
//   "on_stop": "exit" (default) or "ignore"
//   "on_input_end": "exit" (default) or "wait" (keeps running until killed)
//   "exit_code": the code of those exits (default 0)
//   "after_commands": {"count": n, "script": [steps]}: run once the n-th
//                 command came in (after answering it)
//   "echo_input": true: copies every input line to standard error as
//                 "input: " + the line
//
// Steps, objects with one of these keys:
//   {"send": <object>}            the object as one compact line on stdout
//   {"raw": "text", "repeat": n}  the text n times (default 1) on stdout,
//                                 nothing added: bad lines, blank lines,
//                                 lines without LF, over-long lines
//   {"stderr": "text", "repeat": n}   the same on standard error
//   either of those with "bytewise": true    one write per byte ("pause_us":
//                                 n microseconds after each)
//   {"trickle": n, "out": "text", "err": "text"}   the texts (default "x"
//                                 and "e") on standard output and standard
//                                 error again and again, as
//                                 FAKE_MODULE_TRICKLE does, n microseconds
//                                 after each pair, until a pipe breaks;
//                                 with "whole": true each text in one write
//
// With FAKE_MODULE_TRICKLE set (a pause in microseconds) it speaks no
// protocol: it writes "x" on standard output and "e" on standard error, a
// byte per write, the pause after each pair, until a pipe breaks (a writer
// slower than its reader, so that every read brings one byte).
//   {"sleep_ms": n}
//   {"exit": code}                exits at once
//   {"signal": n}                 kills itself with signal n
//   {"close_stdout": true}
//   {"report": "env"}             a `log` message listing its environment,
//                                 one "NAME=value" per line, sorted
//   {"report": "cwd"}             a `log` message with its working folder
//   {"report": "args"}            a `log` message with its arguments after
//                                 the program, one per line
//   {"leave_jobs": N}             runs `sh -c "sleep 0.05 & exit 0"` N times,
//                                 waiting for each shell (and nothing else,
//                                 as most runtimes wait), then sends a `log`
//                                 message "left N jobs, pid <its pid>"
//   {"spawn_sleeper": true}       starts a child in the module's process group
//                                 that sleeps until killed, and sends a
//                                 `log` message "sleeper <pid>"; with
//                                 "setsid": true the child makes a session
//                                 (and process group) of its own first

#include <filesystem>

namespace vesk::testing {

inline std::filesystem::path fake_module_program() { return VESK_FAKE_MODULE_PROGRAM; }

}  // namespace vesk::testing
