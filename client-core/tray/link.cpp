/*
 * Turns the trusted users setting into client options; a parse failure is returned with the
 * setting's name as context, so the message says which setting is malformed.
 */
#include "client-core/tray/link.h"

namespace vesk::tray {

Result<ClientOptions> client_options(const std::optional<std::string>& trusted_uids) {
  ClientOptions options;
  if (trusted_uids) {
    auto uids = platform::local_socket::parse_uid_list(*trusted_uids);
    if (!uids) return std::move(uids).error().context(std::string(kTrustedUidsEnv) + ": malformed trusted user list");
    options.allowed_peer_uids = std::move(uids).value();
  }
  return options;
}

}  // namespace vesk::tray
