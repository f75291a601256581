#pragma once
// The print spooler of this agent's hosts: the CUPS scheduler that the
// client library's own settings name (CUPS_SERVER, client.conf, else the
// local scheduler's socket).

#include <chrono>
#include <memory>

#include "host-agent/print-queue/spooler.h"

namespace vesk::print_queue {

// How long one job (from the open to the close: every request, every
// connection made for it and every wait for the scheduler to answer or to
// take more of a document) may take before the call under way fails with a
// text saying that the scheduler did not answer. Nothing more is then sent.
inline constexpr std::chrono::milliseconds kSchedulerRequestLimit = std::chrono::seconds(30);

// The most a clean-up exchange after a failure (cancelling a job whose
// document was refused) may take, when that much of the job's time is left:
// the failure is reported once it ends.
inline constexpr std::chrono::milliseconds kSchedulerCleanupLimit = std::chrono::seconds(5);

// One process-wide, stateless instance with kSchedulerRequestLimit; every
// open makes a connection of its own, which its queue's close ends.
PrintSpooler& cups_spooler();

// The same with another limit.
std::unique_ptr<PrintSpooler> make_cups_spooler(std::chrono::milliseconds request_limit);

}  // namespace vesk::print_queue
