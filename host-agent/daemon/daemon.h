#pragma once
// The daemon's main body. The main thread blocks on it (Runtime::block_on);
// whatever it starts in the background runs on the runtime's workers.

#include <boost/asio/awaitable.hpp>

#include "base/error/result.h"
#include "base/runtime/runtime.h"
#include "host-agent/daemon/settings.h"

namespace vesk::daemon {

// For now the body reports the settings it was given (addresses with their
// user information redacted, tokens only as present or absent) and returns.
boost::asio::awaitable<Result<void>> run_daemon(DaemonSettings settings, runtime::Runtime& runtime);

}  // namespace vesk::daemon
