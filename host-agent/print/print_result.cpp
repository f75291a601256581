/*
 * Builds the three kinds of print result and writes them as JSON. The json_describe functions map
 * each struct to its JSON keys, and write_print_result uses them to convert a whole result, nested
 * structs included. The builder functions fill in outcome, code, retry advice and evidence from an
 * error, a send outcome or an artifact record; they do no I/O and leave the choice between them to
 * the caller.
 */
#include "host-agent/print/print_result.h"

#include "json/core/record.h"

namespace vesk::print {

// The overload is selected by the json::Of<PrintCheck> argument, which is otherwise unused. The
// quoted names are what readers of the JSON see, so renaming a C++ member is harmless but changing
// a string alters the format.
inline auto json_describe(json::Of<PrintCheck>) {
  return json::record<PrintCheck>("PrintCheck", json::required("name", &PrintCheck::name),
                                  json::required("status", &PrintCheck::status),
                                  json::optional("detail", &PrintCheck::detail));
}
inline auto json_describe(json::Of<PrintEvidence>) {
  return json::record<PrintEvidence>("PrintEvidence", json::required("verifier", &PrintEvidence::verifier),
                                     json::required("verifiedAt", &PrintEvidence::verified_at),
                                     json::required("checks", &PrintEvidence::checks));
}
// The optional keys depend on the transport: a spooler job has queueName and no portName, a TCP
// job the reverse, and a USB job neither.
inline auto json_describe(json::Of<PrintJobSummary>) {
  using S = PrintJobSummary;
  return json::record<S>("PrintJobSummary", json::required("transport", &S::transport),
                         json::optional("portName", &S::port_name), json::optional("queueName", &S::queue_name),
                         json::required("bytesWritten", &S::bytes_written), json::required("actions", &S::actions),
                         json::optional("artifactPath", &S::artifact_path),
                         json::optional("artifactSha256", &S::artifact_sha256));
}
inline auto json_describe(json::Of<PrintResult>) {
  using R = PrintResult;
  return json::record<R>("PrintResult", json::required("outcome", &R::outcome), json::required("code", &R::code),
                         json::optional("detail", &R::detail), json::required("retry", &R::retry),
                         json::required("evidence", &R::evidence), json::optional("result", &R::result));
}

Result<json::Value> write_print_result(const PrintResult& result) { return json::to_value(result); }

// Prefixes are matched exactly, including case. "winspool:POS891" gives "windows_spooler" with
// queue name "POS891"; for "usb:" the rest is dropped. An "artifact:" text would give "unknown",
// which is why emulated_result sets its transport name itself.
TransportNames transport_names(std::string_view text_form) {
  // Copies the remainder into a string of its own, so the names stay valid after text_form is
  // gone.
  auto rest = [&](std::string_view prefix) { return std::string(text_form.substr(prefix.size())); };
  if (text_form.starts_with("tcp:")) return {"tcp", rest("tcp:"), std::nullopt};
  if (text_form.starts_with("usb:")) return {"usb", std::nullopt, std::nullopt};
  if (text_form.starts_with("file:")) return {"file", rest("file:"), std::nullopt};
  if (text_form.starts_with("winspool:")) return {"windows_spooler", std::nullopt, rest("winspool:")};
  return {"unknown", std::nullopt, std::nullopt};
}

// Only QueueMissing has its own code; any other error kind is reported as an offline printer.
// `result` stays unset, so the JSON has no summary. The failure's message appears twice: after a
// general phrase in the detail, and alone in the failed check.
PrintResult rejected_result(const Error& failure, std::string verified_at) {
  const bool queue_missing =
      printer_transport::error_kind(failure) == printer_transport::PrinterErrorKind::QueueMissing;
  const std::string message = queue_missing ? "Windows print queue not found" : "Printer unreachable via transport";
  PrintResult r;
  r.outcome = "rejected";
  r.code = queue_missing ? "print.queue_missing" : "print.printer_offline";
  r.detail = message + ": " + failure.message();
  r.retry = "after_fix";
  r.evidence.verified_at = std::move(verified_at);
  r.evidence.checks = {{"transport_write", "failed", failure.message()}};
  return r;
}

// For bytes that were accepted with no proof of paper. The evidence says so in two checks: the
// write passed, for example with "5 bytes written", and the paper sensor was skipped.
PrintResult uncertain_result(std::string_view text_form, const printer_transport::SendOutcome& sent,
                             std::uint64_t actions, std::string verified_at) {
  PrintResult r;
  r.outcome = "uncertain";
  r.code = "print.spooler_accepted_unverified";
  r.detail = "Bytes accepted by transport " + std::string(text_form) +
             "; no paper-sensor or spooler-status query available (a limitation of this agent, not a "
             "confirmed print)";
  r.retry = "safe";
  r.evidence.verified_at = std::move(verified_at);
  r.evidence.checks = {
      {"transport_write", "passed", std::to_string(sent.bytes_written) + " bytes written"},
      {"paper_sensor", "skipped", "No paper-sensor query available for this transport variant"},
  };
  TransportNames names = transport_names(text_form);
  PrintJobSummary s;
  s.transport = std::move(names.transport);
  s.port_name = std::move(names.port_name);
  s.queue_name = std::move(names.queue_name);
  s.bytes_written = sent.bytes_written;
  s.actions = actions;
  // Both artifact fields are set together or not at all, since path and digest come from the same
  // record.
  if (sent.artifact) {
    s.artifact_path = sent.artifact->path;
    s.artifact_sha256 = sent.artifact->sha256;
  }
  r.result = std::move(s);
  return r;
}

// The one builder that says "confirmed", and what it confirms is the artifact: the detail text and
// the skipped paper check both state that nothing was physically printed.
PrintResult emulated_result(const printer_transport::ArtifactRecord& artifact, std::uint64_t bytes_written,
                            std::uint64_t actions, std::string verified_at) {
  const std::string bytes = std::to_string(bytes_written);
  PrintResult r;
  r.outcome = "confirmed";
  r.code = "print.emulated_artifact_created";
  r.detail = "EMULATO: nessuna stampa fisica. Artefatto scritto in " + artifact.path + " (" + bytes +
             " byte, sha256 " + artifact.sha256 + "). Conferma l'ARTEFATTO, non la carta.";
  r.retry = "safe";
  r.evidence.verified_at = std::move(verified_at);
  r.evidence.checks = {
      {"artifact_written", "passed", artifact.path + " (" + bytes + " bytes)"},
      {"artifact_digest", "passed", artifact.sha256},
      {"paper_sensor", "skipped", "Backend emulato: non esiste carta da rilevare"},
  };
  // Port and queue name stay unset, as an artifact has neither.
  PrintJobSummary s;
  s.transport = "artifact";
  s.bytes_written = bytes_written;
  s.actions = actions;
  s.artifact_path = artifact.path;
  s.artifact_sha256 = artifact.sha256;
  r.result = std::move(s);
  return r;
}

}  // namespace vesk::print
