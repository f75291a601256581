#pragma once
// Who sits at the console: the one rule every part of the agent that favours
// or serves the operator asks (the diagnosis page's room for the operator,
// the remote-assist sidecar started in the operator's session).

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace vesk::platform::identity {

// Where the login manager records its seats.
inline constexpr const char* kSeatsFolder = "/run/systemd/seats";

// The uid of the session active on the machine's first seat, as the login
// manager records it (ACTIVE_UID= in <seats>/seat0). The session alone says
// who it is, whatever that user's shell (a kiosk account with nologin) and
// wherever its account is kept (a directory service, a home of its own), or
// whether the machine lists it at all. Nothing when nobody is active there,
// the record cannot be read, or its value is not a uid's digits alone (a
// sign or a blank is no number, 2^32 would wrap to root, (uid_t)-1 is no
// one).
std::optional<uid_t> console_user(const std::filesystem::path& seats = kSeatsFolder);

}  // namespace vesk::platform::identity
