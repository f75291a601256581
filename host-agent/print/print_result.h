#pragma once
// The result JSON of a print command: the outcome, a result code, retry
// advice, the evidence behind the outcome and, unless the job was rejected,
// a summary of what the transport accepted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host-agent/printer-transport/transport.h"
#include "json/core/value.h"

namespace vesk::print {

struct PrintCheck {
  std::string name;
  std::string status;                 // "passed", "failed" or "skipped"
  std::optional<std::string> detail;  // left out when absent
};

struct PrintEvidence {
  std::string verifier = "drovane-nq";
  std::string verified_at;  // when the job was rendered, before waiting for the printer
  std::vector<PrintCheck> checks;
};

struct PrintJobSummary {
  std::string transport;                   // "tcp", "usb", "file", "windows_spooler", "artifact" or "unknown"
  std::optional<std::string> port_name;    // "tcp" and "file" only
  std::optional<std::string> queue_name;   // "windows_spooler" only
  std::uint64_t bytes_written = 0;
  std::uint64_t actions = 0;               // every action of the payload, skipped ones included
  std::optional<std::string> artifact_path;
  std::optional<std::string> artifact_sha256;
};

struct PrintResult {
  std::string outcome;  // "confirmed", "uncertain" or "rejected"
  std::string code;
  std::optional<std::string> detail;
  std::string retry;  // "safe" or "after_fix"
  PrintEvidence evidence;
  std::optional<PrintJobSummary> result;  // absent for a rejected job
};

// The JSON object; absent optional members are left out. Objects are
// written with their members in key order. Fails only when a text of the
// result (e.g. a system error text) is not valid UTF-8.
Result<json::Value> write_print_result(const PrintResult& result);

// The result's transport, port and queue names from the transport's text
// form: "tcp:" gives "tcp" and the rest as port name, "usb:" gives "usb",
// "file:" gives "file" and the rest as port name, "winspool:" gives
// "windows_spooler" and the rest as queue name, anything else "unknown".
struct TransportNames {
  std::string transport;
  std::optional<std::string> port_name;
  std::optional<std::string> queue_name;
};
TransportNames transport_names(std::string_view text_form);

// The three results. `verified_at` is the evidence time.
PrintResult rejected_result(const Error& failure, std::string verified_at);
PrintResult uncertain_result(std::string_view text_form, const printer_transport::SendOutcome& sent,
                             std::uint64_t actions, std::string verified_at);
PrintResult emulated_result(const printer_transport::ArtifactRecord& artifact, std::uint64_t bytes_written,
                            std::uint64_t actions, std::string verified_at);

}  // namespace vesk::print
