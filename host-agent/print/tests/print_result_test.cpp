/*
 * Checks how the outcome of a print job is turned into the JSON the gateway gets. The builders for
 * rejected, uncertain and emulated jobs fill a result from an error or a send outcome, and
 * write_print_result turns it into JSON or an error. Most expectations compare the complete
 * compact text, so a renamed key, a changed sentence or an extra field fails the test. The time is
 * handed in as ready-made text and appears unchanged, which is why a bare "t" will do.
 */
#include "host-agent/print/print_result.h"

#include <gtest/gtest.h>

#include "json/core/writer.h"

namespace vesk::print {
namespace {

using printer_transport::PrinterErrorKind;

// The part before the first colon selects the transport and the rest becomes a port or a queue, or
// is dropped: "tcp:h:9100" keeps "h:9100" whole, while "winspool:POS891" fills the queue instead.
// Matching is case-sensitive, so "TCP:x" is unknown. "artifact" is unknown here too; only the
// emulated result names that transport.
TEST(TransportNames, ComeFromTheTextFormPrefix) {
  struct Case {
    std::string text_form;
    std::string transport;
    std::optional<std::string> port;
    std::optional<std::string> queue;
  };
  const Case cases[] = {
      {"tcp:10.0.0.5:9100", "tcp", "10.0.0.5:9100", std::nullopt},
      {"usb:pos891", "usb", std::nullopt, std::nullopt},
      {"file:/dev/usb/lp0", "file", "/dev/usb/lp0", std::nullopt},
      {"winspool:POS891", "windows_spooler", std::nullopt, "POS891"},
      {"artifact:/var/prints", "unknown", std::nullopt, std::nullopt},
      {"unknown:serial", "unknown", std::nullopt, std::nullopt},
      {"TCP:x", "unknown", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const TransportNames n = transport_names(c.text_form);
    EXPECT_EQ(n.transport, c.transport) << c.text_form;
    EXPECT_EQ(n.port_name, c.port) << c.text_form;
    EXPECT_EQ(n.queue_name, c.queue) << c.text_form;
  }
}

// The byte 0xff can never occur in UTF-8, and the error's message ends up in the result's detail.
// Writing must then fail as a whole, so the caller cannot mistake a null for a finished result.
TEST(PrintResultJson, AResultWhoseTextIsNotUtf8IsAnErrorNotANull) {
  const auto bad = rejected_result(Error(PrinterErrorKind::PrinterOffline, "queue \xff"), "2025-03-03T10:00:00+00:00");
  EXPECT_FALSE(write_print_result(bad).ok());
}

TEST(PrintResultJson, RejectedJobsNameTheFailureAndCarryNoSummary) {
  // The message appears twice: behind a fixed sentence in the top-level detail, and bare in the
  // failed transport_write check. There is no "result" key.
  const auto offline = rejected_result(Error(PrinterErrorKind::PrinterOffline, "tcp connect timeout: h:9100"),
                                       "2025-03-03T10:00:00+00:00");
  EXPECT_EQ(json::write_compact(write_print_result(offline).value()),
            R"j({"code":"print.printer_offline","detail":"Printer unreachable via transport: tcp connect timeout: h:9100",)j"
            R"j("evidence":{"checks":[{"detail":"tcp connect timeout: h:9100","name":"transport_write","status":"failed"}],)j"
            R"j("verifiedAt":"2025-03-03T10:00:00+00:00","verifier":"drovane-nq"},"outcome":"rejected","retry":"after_fix"})j");

  // The error's kind alone chooses the code and the leading sentence; the message is appended as
  // it is.
  const auto missing = rejected_result(Error(PrinterErrorKind::QueueMissing, "queue 'X' not found"), "t");
  EXPECT_EQ(missing.code, "print.queue_missing");
  EXPECT_EQ(missing.detail, "Windows print queue not found: queue 'X' not found");
}

TEST(PrintResultJson, AcceptedJobsAreUncertainAndSummariseTheTransport) {
  printer_transport::SendOutcome sent;
  sent.bytes_written = 16;
  const auto tcp = uncertain_result("tcp:h:9100", sent, 6, "t");
  // The delimiter j is needed because the detail ends in a bracket followed by a quote, which
  // would close a plain raw string early.
  EXPECT_EQ(json::write_compact(write_print_result(tcp).value()),
            R"j({"code":"print.spooler_accepted_unverified","detail":"Bytes accepted by transport tcp:h:9100; no )j"
            R"j(paper-sensor or spooler-status query available (a limitation of this agent, not a confirmed print)",)j"
            R"j("evidence":{"checks":[{"detail":"16 bytes written","name":"transport_write","status":"passed"},)j"
            R"j({"detail":"No paper-sensor query available for this transport variant","name":"paper_sensor",)j"
            R"j("status":"skipped"}],"verifiedAt":"t","verifier":"drovane-nq"},"outcome":"uncertain",)j"
            R"j("result":{"actions":6,"bytesWritten":16,"portName":"h:9100","transport":"tcp"},"retry":"safe"})j");

  // The same send outcome under another text form: the name now goes to queueName, and portName is
  // left out instead of being written as null.
  const auto queue = write_print_result(uncertain_result("winspool:POS891", sent, 1, "t")).value();
  EXPECT_EQ(json::write_compact(*queue.find("result")),
            R"j({"actions":1,"bytesWritten":16,"queueName":"POS891","transport":"windows_spooler"})j");

  // From here on the outcome carries an artifact, which adds its path and digest to the summary.
  // The byte count of 16 is still the one set above, and the transport stays "unknown" because
  // this is the uncertain result, not the emulated one.
  sent.artifact = printer_transport::ArtifactRecord{"/p/c.print", std::string(64, 'a')};
  const auto artifact = write_print_result(uncertain_result("artifact:/p", sent, 2, "t")).value();
  EXPECT_EQ(json::write_compact(*artifact.find("result")),
            R"j({"actions":2,"artifactPath":"/p/c.print","artifactSha256":")j" + std::string(64, 'a') +
                R"j(","bytesWritten":16,"transport":"unknown"})j");
}

// The only confirmed outcome in these tests. Two checks pass, for the written file and its digest,
// and the paper sensor is skipped; the detail says in words that the artifact is confirmed and not
// the paper. Here the transport is named "artifact" outright, without going through a text form.
TEST(PrintResultJson, EmulatedJobsConfirmTheArtifact) {
  const std::string digest(64, 'b');
  const auto r = emulated_result({"/p/c.print", digest}, 120, 7, "t");
  EXPECT_EQ(json::write_compact(write_print_result(r).value()),
            R"j({"code":"print.emulated_artifact_created","detail":"EMULATO: nessuna stampa fisica. Artefatto scritto )j"
            R"j(in /p/c.print (120 byte, sha256 )j" + digest + R"j(). Conferma l'ARTEFATTO, non la carta.",)j"
            R"j("evidence":{"checks":[{"detail":"/p/c.print (120 bytes)","name":"artifact_written","status":"passed"},)j"
            R"j({"detail":")j" + digest + R"j(","name":"artifact_digest","status":"passed"},)j"
            R"j({"detail":"Backend emulato: non esiste carta da rilevare","name":"paper_sensor","status":"skipped"}],)j"
            R"j("verifiedAt":"t","verifier":"drovane-nq"},"outcome":"confirmed",)j"
            R"j("result":{"actions":7,"artifactPath":"/p/c.print","artifactSha256":")j" + digest +
                R"j(","bytesWritten":120,"transport":"artifact"},"retry":"safe"})j");
}

}  // namespace
}  // namespace vesk::print
