#pragma once
// The diagnosis page, compiled into the agent: self-contained (inline style
// and script, no outside asset) so it renders on a PC without network.

#include <string>
#include <string_view>

namespace vesk::doctor_server {

// Help line above the repair command: a root terminal on this system.
inline constexpr std::string_view kRepairHelp =
    "Apri un <strong>terminale come amministratore (root)</strong>, incolla e premi Invio.";

// The one-line repair command for `upgrade_host`; empty when no host is set,
// and the page then never shows its repair box (a title over nothing would
// only send the operator looking for a command that is not there).
std::string repair_command(std::string_view upgrade_host);

// The page with its CSP nonce, the help line (markup) and the repair command
// (text) in place.
std::string render_page(std::string_view csp_nonce, std::string_view repair_help, std::string_view repair_cmd);

}  // namespace vesk::doctor_server
