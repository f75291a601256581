#pragma once
// The `doctor` subcommand: finds the running daemon's diagnosis page from the
// sidecar files beside its health file and prints its address or opens it in
// the user's browser. It only checks that the address answers (a connection
// to the loopback port, nothing sent) and writes only the redirect page it
// hands the browser.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error/result.h"

namespace vesk::doctor {

// NotRunning: no agent runs on the state folder. PageOff: one runs, but its
// page is switched off or does not answer. Moved: no state folder where this
// process looks (the service keeps its state elsewhere). Denied: this user
// may not enter the folder where it looks.
enum class DoctorErrc { NotRunning, EndpointJson, NoUrl, Browser, PageOff, Moved, Denied };
constexpr std::string_view error_domain(DoctorErrc) { return "doctor"; }

// Starts the browser on `address` without waiting for it; the error text is
// the system's.
using BrowserLauncher = std::function<Result<void>(const std::string& address)>;

// Whether a connection to the endpoint file's address is taken: only a
// loopback address ("http://127.0.0.1:<port>", https too) is tried, for at
// most a second; anything else counts as not answering.
using AddressCheck = std::function<bool(const std::string& url)>;
bool answers_on_loopback(const std::string& url);

// Runs `xdg-open <address>` found on PATH, with this process's standard
// streams and environment and default signal handling, never through a
// shell, and does not wait for it.
Result<void> open_with_xdg_open(const std::string& address);

// Writes a page that sends the browser on to `address` and returns its path.
// The page is owner-only (0600) in `runtime_dir` when that is an absolute
// folder of this user closed to everybody else (the user's runtime folder),
// otherwise in a new private folder under /tmp. The error text is the
// system's.
Result<std::filesystem::path> write_redirect_page(const std::optional<std::filesystem::path>& runtime_dir,
                                                  const std::string& address);

// The agent's door beside its endpoint file (the page's own kDoorFileName):
// the browser's connections to a loopback port of the command's own are
// handed to the agent through it.
inline constexpr const char* kDoorFileName = "doctor-door.sock";
// How long the command goes on handing connections over after the last
// one: a session's lifetime on the page.
inline constexpr std::chrono::minutes kDoorIdle{10};

// The nonce goes only into the address fragment, which never reaches a
// server log, and never into an argument list, which every local user can
// read: the browser is given the path of a redirect page holding the
// address (see write_redirect_page). `--print-only` prints the address
// itself. The confirmation line shows the address without the nonce. An
// address left by an earlier run is never shown: when it does not answer
// (`answers`), the error says whether the agent is not running, runs with
// its page off, keeps its state elsewhere, or keeps it in a folder this
// user may not enter. When the agent has a door, the browser is sent to a
// loopback port of the command's own instead, and the command goes on
// handing that port's connections (this user's alone) to the agent through
// the door until the agent stops or none came for kDoorIdle; the page, its
// nonce and its texts are the agent's, as on its own port.
Result<void> run_doctor(const std::optional<std::filesystem::path>& health_file, bool print_only, std::ostream& out,
                        const BrowserLauncher& launch = open_with_xdg_open,
                        const std::optional<std::filesystem::path>& runtime_dir = std::nullopt,
                        const AddressCheck& answers = answers_on_loopback);

}  // namespace vesk::doctor
