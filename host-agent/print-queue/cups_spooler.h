#pragma once
// The print spooler of this agent's hosts: the CUPS scheduler that the
// client library's own settings name (CUPS_SERVER, client.conf, else the
// local scheduler's socket).

#include "host-agent/print-queue/spooler.h"

namespace vesk::print_queue {

// One process-wide, stateless instance; every open makes a connection of its
// own, which its queue's close ends.
PrintSpooler& cups_spooler();

}  // namespace vesk::print_queue
