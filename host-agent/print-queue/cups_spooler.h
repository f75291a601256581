#pragma once
// The print spooler of this agent's hosts: the CUPS scheduler that the
// client library's own settings name (CUPS_SERVER, client.conf, else the
// local scheduler's socket).

#include <chrono>
#include <memory>

#include "host-agent/print-queue/spooler.h"

namespace vesk::print_queue {

// How long one request may wait for the scheduler to answer (or to take
// more of a document) before the call fails with a text saying that the
// scheduler did not answer. After that the connection is not used again.
inline constexpr std::chrono::milliseconds kSchedulerRequestLimit = std::chrono::seconds(30);

// One process-wide, stateless instance with kSchedulerRequestLimit; every
// open makes a connection of its own, which its queue's close ends.
PrintSpooler& cups_spooler();

// The same with another request limit.
std::unique_ptr<PrintSpooler> make_cups_spooler(std::chrono::milliseconds request_limit);

}  // namespace vesk::print_queue
