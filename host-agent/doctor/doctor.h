#pragma once
// The `doctor` subcommand: finds the running daemon's diagnosis page from the
// sidecar files beside its health file and prints its address or opens it in
// the user's browser. Talks to neither the daemon nor the network; it writes
// only the redirect page it hands the browser.

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error/result.h"

namespace vesk::doctor {

enum class DoctorErrc { NotRunning, EndpointJson, NoUrl, Browser };
constexpr std::string_view error_domain(DoctorErrc) { return "doctor"; }

// Starts the browser on `address` without waiting for it; the error text is
// the system's.
using BrowserLauncher = std::function<Result<void>(const std::string& address)>;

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

// The nonce goes only into the address fragment, which never reaches a
// server log, and never into an argument list, which every local user can
// read: the browser is given the path of a redirect page holding the
// address (see write_redirect_page). `--print-only` prints the address
// itself. The confirmation line shows the address without the nonce.
Result<void> run_doctor(const std::optional<std::filesystem::path>& health_file, bool print_only, std::ostream& out,
                        const BrowserLauncher& launch = open_with_xdg_open,
                        const std::optional<std::filesystem::path>& runtime_dir = std::nullopt);

}  // namespace vesk::doctor
