/*
 * Gives the report's enums their text forms and writes a finished report as JSON. The writer takes
 * the wire names from the functions above it, while the display names are a separate set for other
 * callers. The open tier's view is made by copying a report and clearing fields, and the cleared
 * optionals then drop out of the JSON by themselves.
 */
#include "host-agent/doctor-readiness/report.h"

#include "json/core/writer.h"

namespace vesk::doctor {

std::string_view wire_name(RungStatus s) {
  switch (s) {
    case RungStatus::Ok: return "ok";
    case RungStatus::Warn: return "warn";
    case RungStatus::Fail: return "fail";
    case RungStatus::Unknown: return "unknown";
    case RungStatus::Skipped: return "skipped";
  }
  // Reached only by a value outside the enumerators. Leaving out a default label lets compilers
  // warn when a new enumerator has no case.
  return "unknown";
}

std::string_view display_name(RungStatus s) {
  switch (s) {
    case RungStatus::Ok: return "Ok";
    case RungStatus::Warn: return "Warn";
    case RungStatus::Fail: return "Fail";
    case RungStatus::Unknown: return "Unknown";
    case RungStatus::Skipped: return "Skipped";
  }
  return "Unknown";
}

std::string_view wire_name(ReadinessVerdict v) {
  switch (v) {
    case ReadinessVerdict::Unknown: return "unknown";
    case ReadinessVerdict::Misconfigured: return "misconfigured";
    case ReadinessVerdict::Disconnected: return "disconnected";
    case ReadinessVerdict::Degraded: return "degraded";
    case ReadinessVerdict::ConnectedNotEnabled: return "connected_not_enabled";
    case ReadinessVerdict::IdleReady: return "idle_ready";
    case ReadinessVerdict::Ready: return "ready";
  }
  return "unknown";
}

std::string_view display_name(ReadinessVerdict v) {
  switch (v) {
    case ReadinessVerdict::Unknown: return "Unknown";
    case ReadinessVerdict::Misconfigured: return "Misconfigured";
    case ReadinessVerdict::Disconnected: return "Disconnected";
    case ReadinessVerdict::Degraded: return "Degraded";
    case ReadinessVerdict::ConnectedNotEnabled: return "ConnectedNotEnabled";
    case ReadinessVerdict::IdleReady: return "IdleReady";
    case ReadinessVerdict::Ready: return "Ready";
  }
  return "Unknown";
}

// The order of the calls is the order of the members in the text, and each key must be followed at
// once by its value.
std::string write_readiness_report(const ReadinessReport& report) {
  json::Writer w;
  w.begin_object();
  w.key("schema");
  w.string(report.schema);
  w.key("generated_at");
  w.string(report.generated_at);
  // The key is written inside the test too, so an absent value leaves no dangling key behind.
  if (report.device_id) {
    w.key("device_id");
    w.string(*report.device_id);
  }
  w.key("binary_version");
  w.string(report.binary_version);
  w.key("verdict");
  w.string(wire_name(report.verdict));
  w.key("headline");
  w.string(report.headline);
  w.key("action");
  w.string(report.action);
  if (report.support_code) {
    w.key("support_code");
    w.string(*report.support_code);
  }
  w.key("rungs");
  w.begin_array();
  for (const ReadinessRung& rung : report.rungs) {
    w.begin_object();
    w.key("id");
    w.string(rung.id);
    w.key("status");
    w.string(wire_name(rung.status));
    // Written only when true, so a reader has to take a missing member as false.
    if (rung.ambiguous) {
      w.key("ambiguous");
      w.boolean(true);
    }
    w.key("operator_message");
    w.string(rung.operator_message);
    w.key("operator_action");
    w.string(rung.operator_action);
    if (rung.evidence) {
      w.key("evidence");
      // A generic value is written as a map: keys in ascending byte order.
      w.value(*rung.evidence);
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

ReadinessReport open_tier_view(const ReadinessReport& report) {
  // Works on a full copy, so the caller's report keeps its fields. Verdict, headline, action and
  // the rungs' messages stay in the view.
  ReadinessReport view = report;
  view.device_id.reset();
  view.support_code.reset();
  for (ReadinessRung& rung : view.rungs) rung.evidence.reset();
  return view;
}

}  // namespace vesk::doctor
