#include "client-core/tray/link.h"

#include <cstdlib>

namespace vesk::tray {

Result<ClientOptions> client_options_from_env() {
  ClientOptions options;
  if (const char* value = std::getenv(std::string(kTrustedUidsEnv).c_str())) {
    auto uids = platform::local_socket::parse_uid_list(value);
    if (!uids) return std::move(uids).error().context(std::string(kTrustedUidsEnv) + ": malformed trusted user list");
    options.allowed_peer_uids = std::move(uids).value();
  }
  return options;
}

}  // namespace vesk::tray
