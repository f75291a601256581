#include "host-agent/doctor-readiness/diagnose.h"

#include <algorithm>
#include <limits>

#include "base/digest/digest.h"
#include "base/text/ascii.h"
#include "base/text/unicode_case.h"
#include "base/text/utf8.h"
#include "client-core/http/url.h"
#include "host-agent/doctor-readiness/texts.h"

namespace vesk::doctor {

namespace {

constexpr const char* kNoAction = "Nessuna azione richiesta";
constexpr const char* kTellSupport = "Comunica all'assistenza il codice di supporto";

// P + F; a sum past the 64-bit range stays at its largest value rather than
// wrapping round to a small count.
std::uint64_t total_commands(const DoctorSnapshot& s) {
  const std::uint64_t p = s.commands_processed_total;
  const std::uint64_t f = s.commands_failed_total;
  return p > std::numeric_limits<std::uint64_t>::max() - f ? std::numeric_limits<std::uint64_t>::max() : p + f;
}

bool all_failed(const DoctorSnapshot& s) { return s.commands_failed_total > 0 && s.commands_processed_total == 0; }

json::Value optional_text(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); }
json::Value optional_int(const std::optional<std::int64_t>& i) { return i ? json::Value(*i) : json::Value(); }

json::Value text_array(const std::vector<std::string>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const std::string& item : items) a.emplace_back(item);
  return json::Value(std::move(a));
}

std::string link_text(const LinkState& link) {
  switch (link.kind) {
    case LinkKind::NoRoute: return "nessuna rotta";
    case LinkKind::NotVerified: return "non verificato";
    case LinkKind::Up: return "up " + link.address + (link.no_dhcp ? " (senza DHCP)" : "");
  }
  return "non verificato";
}

std::string dns_text(const DnsState& dns) {
  switch (dns.kind) {
    case DnsKind::Resolved: return "risolto A=" + std::to_string(dns.ipv4) + " AAAA=" + std::to_string(dns.ipv6);
    case DnsKind::Failed: return "fallito";
    case DnsKind::NotVerified: return "non verificato";
  }
  return "non verificato";
}

std::string gateway_probe_text(const GatewayProbe& probe) {
  switch (probe.outcome) {
    case GatewayOutcome::Reachable: return "reachable";
    case GatewayOutcome::HttpStatus: return "http_" + std::to_string(probe.status_code);
    case GatewayOutcome::Unreachable: return "unreachable";
    case GatewayOutcome::NotAttempted: return "not_attempted";
  }
  return "not_attempted";
}

ReadinessRung rung(const char* id, RungStatus status, std::string message, std::string action, json::Object evidence,
                   bool ambiguous = false) {
  ReadinessRung r;
  r.id = id;
  r.status = status;
  r.ambiguous = ambiguous;
  r.operator_message = std::move(message);
  r.operator_action = std::move(action);
  r.evidence = json::Value(std::move(evidence));
  return r;
}

struct Loopback {
  bool gateway = false;
  bool kernel = false;
};

Loopback loopback_tests(const DoctorSnapshot& s) {
  if (s.allow_loopback) return {};
  return {is_loopback_url(s.gateway_url), is_loopback_url(s.kernel_url)};
}

ReadinessRung cloud_health_rung(const DoctorSnapshot& s, const Loopback& loopback) {
  json::Object ev;
  ev.set("gateway_url", s.gateway_url);
  ev.set("kernel_url", s.kernel_url);
  ev.set("gateway_loopback", loopback.gateway);
  ev.set("kernel_loopback", loopback.kernel);
  ev.set("link", link_text(s.link));
  ev.set("dns", dns_text(s.dns));
  ev.set("tcp443", display_name(s.tcp443));
  ev.set("proxy", optional_text(s.proxy));
  ev.set("tls", display_name(s.tls));
  ev.set("captive_portal", s.captive_portal);
  ev.set("clock_skew_sec", optional_int(s.clock_skew_sec));
  ev.set("gateway_probe", gateway_probe_text(s.gateway_probe));

  constexpr const char* id = "cloud_health";
  if (loopback.gateway) {
    return rung(id, RungStatus::Fail, "Il collegamento punta a questo stesso computer invece che a VESK",
                "Rilancia l'installer VESK (il comando ricevuto per email)", std::move(ev));
  }
  if (loopback.kernel) {
    return rung(id, RungStatus::Fail,
                "Il trasferimento dei file verso il gestionale non può funzionare: è impostato su questo stesso "
                "computer",
                "Rilancia l'installer VESK (il resto del collegamento funziona)", std::move(ev));
  }
  switch (s.gateway_probe.outcome) {
    case GatewayOutcome::HttpStatus:
      return rung(id, RungStatus::Fail, "Internet funziona, ma il servizio VESK non è disponibile",
                  "Riprova; se persiste, comunica il codice di supporto", std::move(ev));
    case GatewayOutcome::Unreachable:
      if (auto cause = network_failure_text(s)) {
        return rung(id, RungStatus::Fail, std::move(cause->headline), std::move(cause->action), std::move(ev),
                    cause->ambiguous);
      }
      return rung(id, RungStatus::Fail,
                  "Non riesco a raggiungere VESK: rete, proxy o firewall non distinguibili automaticamente",
                  "Verifica la connessione; se la rete funziona, contatta l'IT", std::move(ev), true);
    case GatewayOutcome::NotAttempted:
      return rung(id, RungStatus::Unknown, "Controllo del servizio non eseguito",
                  "Apri di nuovo la diagnosi per un controllo aggiornato", std::move(ev));
    case GatewayOutcome::Reachable: break;
  }
  return rung(id, RungStatus::Ok, "Il servizio VESK risponde", kNoAction, std::move(ev));
}

ReadinessRung identity_rung(const DoctorSnapshot& s) {
  json::Object ev;
  ev.set("device_id", optional_text(s.device_id));
  ev.set("token_state", wire_name(s.token_state));
  ev.set("allowed_project_ids", text_array(s.allowed_project_ids));

  constexpr const char* id = "identity";
  switch (s.token_state) {
    case TokenState::Present:
      return rung(id, RungStatus::Ok, "Questo computer è riconosciuto da VESK", kNoAction, std::move(ev));
    case TokenState::Missing:
    case TokenState::Expired:
      return rung(id, RungStatus::Fail, "Questo computer non è più autorizzato",
                  "Rilancia l'installer VESK per ricollegarlo", std::move(ev));
    case TokenState::Unknown: break;
  }
  return rung(id, RungStatus::Unknown, "Non riesco a verificare l'autorizzazione di questo computer",
              "Riavvia il servizio VESK, poi riprova", std::move(ev));
}

// Names of `unsatisfiable` that were also granted, in the unsatisfiable
// list's order.
std::vector<std::string> granted_among(const std::vector<std::string>& unsatisfiable,
                                       const std::vector<std::string>& granted) {
  std::vector<std::string> out;
  for (const std::string& name : unsatisfiable) {
    if (std::find(granted.begin(), granted.end(), name) != granted.end()) out.push_back(name);
  }
  return out;
}

json::Object inert_evidence(const std::vector<std::string>& names, const char* why) {
  json::Object ev;
  ev.set("capabilities_concesse_ma_inerti", text_array(names));
  ev.set("perche", why);
  return ev;
}

ReadinessRung authority_rung(const DoctorSnapshot& s) {
  json::Object ev;
  ev.set("kill_switch", s.kill_switch);
  ev.set("degraded_reason", optional_text(s.degraded_reason));
  ev.set("capabilities", text_array(s.capabilities));
  json::Object projects;
  for (const auto& [project, status] : s.policy_status_by_project) projects.set(project, status);
  ev.set("policy_status_by_project", json::Value(std::move(projects)));
  ev.set("modules_desired", s.modules_desired);
  ev.set("modules_running", s.modules_running);
  ev.set("last_command_ts", optional_text(s.last_command_ts));
  ev.set("commands_processed_total", s.commands_processed_total);
  ev.set("commands_failed_total", s.commands_failed_total);

  constexpr const char* id = "authority";
  if (!s.health_readable) {
    return rung(id, RungStatus::Unknown, "Non riesco a leggere le abilitazioni",
                "Riavvia il servizio VESK, poi riprova", std::move(ev));
  }
  if (!s.connected) {
    return rung(id, RungStatus::Unknown, "Non riesco a verificare le abilitazioni senza collegamento",
                "Risolvi prima il collegamento, poi ricontrolla", std::move(ev));
  }
  if (!is_enabled(s)) return rung(id, RungStatus::Fail, status_text(s), kTellSupport, std::move(ev));
  if (auto inert = granted_among(s.unsatisfiable_password_capabilities, s.capabilities); !inert.empty()) {
    return rung(id, RungStatus::Fail,
                "Alcune abilitazioni concesse non sono esercitabili da questa versione: richiedono una password che "
                "il servizio non e' in grado di chiedere",
                kTellSupport,
                inert_evidence(inert, "consent_mode=unattended_with_password senza PasswordSubsystem ne' tray IPC in "
                                      "questa build"));
  }
  if (auto inert = granted_among(s.unsatisfiable_consent_capabilities, s.capabilities); !inert.empty()) {
    return rung(id, RungStatus::Fail,
                "Alcune abilitazioni concesse non sono esercitabili da questa versione: richiedono una conferma "
                "sullo schermo, e questo servizio non ha un'interfaccia da cui chiederla",
                kTellSupport,
                inert_evidence(inert, "consent_mode=always_prompt senza tray IPC in questa build (runtime headless)"));
  }
  if (s.last_command_ts || s.commands_processed_total > 0) {
    return rung(id, RungStatus::Ok, "Abilitato e operativo", kNoAction, std::move(ev));
  }
  return rung(id, RungStatus::Ok, "Abilitato e pronto, in attesa di lavoro", kNoAction, std::move(ev));
}

// A run journal that cannot be used stops every command, whatever else is
// green: the texts name its file and what the operator does about it.
struct JournalTexts {
  std::string message;
  std::string action;
};

std::optional<JournalTexts> run_journal_texts(const DoctorSnapshot& s) {
  if (!s.run_journal_fault) return std::nullopt;
  const std::string file = s.run_journal_file.value_or("run-journal.jsonl");
  if (*s.run_journal_fault == "unwritable") {
    return JournalTexts{
        "Nessun comando viene eseguito: il registro dei comandi eseguiti (" + file + ") non si può scrivere",
        "Libera spazio sul disco o ripristina i permessi della sua cartella: il servizio riprova da solo"};
  }
  return JournalTexts{
      "Nessun comando viene eseguito: il registro dei comandi eseguiti (" + file + ") è illeggibile",
      "Sposta altrove il file " + file + " (o ripristinalo da una copia): il servizio riprende da solo"};
}

ReadinessRung delivery_rung(const DoctorSnapshot& s) {
  const std::uint64_t total = total_commands(s);
  const std::string p = std::to_string(s.commands_processed_total);
  const std::string f = std::to_string(s.commands_failed_total);
  const std::string t = std::to_string(total);
  json::Object ev;
  ev.set("last_command_ts", optional_text(s.last_command_ts));
  ev.set("last_command_age_sec", optional_int(s.last_command_age_sec));
  ev.set("commands_processed_total", s.commands_processed_total);
  ev.set("commands_failed_total", s.commands_failed_total);
  ev.set("consegne_totali", total);

  constexpr const char* id = "delivery";
  if (!s.health_readable) {
    return rung(id, RungStatus::Unknown, "Non riesco a leggere se sia mai arrivato del lavoro",
                "Riavvia il servizio VESK dal menu, poi riprova", std::move(ev));
  }
  if (std::optional<JournalTexts> journal = run_journal_texts(s)) {
    ev.set("run_journal_fault", *s.run_journal_fault);
    ev.set("run_journal_file", optional_text(s.run_journal_file));
    return rung(id, RungStatus::Fail, std::move(journal->message), std::move(journal->action), std::move(ev));
  }
  if (total == 0) {
    return rung(id, RungStatus::Ok, "Non e' ancora arrivato nessun comando da VESK", kNoAction, std::move(ev));
  }
  if (all_failed(s)) {
    return rung(id, RungStatus::Fail, "Il lavoro arriva ma non riesce: " + t + " comandi ricevuti, tutti falliti",
                kTellSupport, std::move(ev));
  }
  if (!s.last_command_age_sec) {
    return rung(id, RungStatus::Warn, "Del lavoro e' arrivato (" + t + " comandi), ma non riesco a dire quando",
                "Nessuna azione richiesta se il resto e' verde", std::move(ev), true);
  }
  const std::string age = relative_age(*s.last_command_age_sec);
  if (*s.last_command_age_sec > 86400) {
    return rung(id, RungStatus::Warn,
                "L'ultimo comando risale a " + age +
                    ": puo' essere normale, ma da allora questo computer non ha fatto nulla per VESK",
                "Se ti aspettavi del lavoro, contatta l'assistenza", std::move(ev), true);
  }
  if (s.commands_failed_total > 0) {
    return rung(id, RungStatus::Ok, "Ultimo comando " + age + " — " + p + " riusciti, " + f + " falliti", kNoAction,
                std::move(ev));
  }
  return rung(id, RungStatus::Ok, "Ultimo comando " + age + ", tutti riusciti", kNoAction, std::move(ev));
}

struct ConnectionState {
  bool connected = false;
  bool unstable = false;
};

ConnectionState connection_state(const DoctorSnapshot& s) {
  ConnectionState c;
  c.connected = s.connected && s.consecutive_poll_failures <= 2 && (!s.poll_age_sec || *s.poll_age_sec <= 300);
  c.unstable = c.connected && (s.consecutive_poll_failures == 1 || s.consecutive_poll_failures == 2 ||
                               (s.poll_age_sec && *s.poll_age_sec >= 151));
  return c;
}

// The first character in its lower-case form, the rest unchanged.
std::string lower_first(const std::string& text) {
  const std::size_t n = text::utf8_sequence_length(text);
  if (n == 0) return text;
  return text::to_lower_unicode(std::string_view(text).substr(0, n)) + text.substr(n);
}

struct Verdict {
  ReadinessVerdict verdict;
  std::string headline;
  std::string action;
};

Verdict degraded(const DoctorSnapshot& s) {
  if (all_failed(s)) {
    return {ReadinessVerdict::Degraded, "Il collegamento funziona, ma ogni comando ricevuto fallisce",
            "Comunica all'assistenza il codice di supporto qui sotto"};
  }
  return {ReadinessVerdict::Degraded, "Il collegamento è instabile",
          "Attendi qualche minuto; se resta così, contatta l'assistenza"};
}

Verdict verdict(const DoctorSnapshot& s, const Loopback& loopback) {
  if (!s.health_readable) {
    return {ReadinessVerdict::Unknown, "Non riesco a leggere lo stato del collegamento",
            "Riavvia il servizio VESK dal menu, poi riprova"};
  }
  if (loopback.gateway) {
    return {ReadinessVerdict::Misconfigured, "Il collegamento è configurato male: punta a questo stesso computer",
            "Rilancia l'installer VESK (il comando ricevuto per email)"};
  }
  if (loopback.kernel) {
    return {ReadinessVerdict::Misconfigured, "Il trasferimento dei file verso il gestionale è configurato male",
            "Rilancia l'installer VESK — il resto del collegamento funziona"};
  }
  const ConnectionState c = connection_state(s);
  if (!c.connected) {
    if (auto cause = network_failure_text(s)) {
      return {ReadinessVerdict::Disconnected, std::move(cause->headline), std::move(cause->action)};
    }
    return {ReadinessVerdict::Disconnected, "Il collegamento con VESK non è attivo",
            "Verifica la rete; se la rete funziona, contatta l'assistenza"};
  }
  if (std::optional<JournalTexts> journal = run_journal_texts(s)) {
    return {ReadinessVerdict::Degraded, std::move(journal->message), std::move(journal->action)};
  }
  if (c.unstable) return degraded(s);
  if (!is_enabled(s)) {
    if (s.kill_switch) {
      return {ReadinessVerdict::ConnectedNotEnabled, "Blocco di sicurezza attivo su questo computer",
              "Contatta l'assistenza per rimuoverlo"};
    }
    return {ReadinessVerdict::ConnectedNotEnabled, "Collegato ma " + lower_first(status_text(s)),
            "Comunica all'assistenza il codice di supporto qui sotto"};
  }
  const GatewayOutcome probe = s.gateway_probe.outcome;
  if (probe == GatewayOutcome::HttpStatus || probe == GatewayOutcome::Unreachable || all_failed(s)) {
    return degraded(s);
  }
  if (s.last_command_ts || s.commands_processed_total > 0) {
    return {ReadinessVerdict::Ready, "Operativo", kNoAction};
  }
  return {ReadinessVerdict::IdleReady, "Pronto, in attesa di lavoro", kNoAction};
}

// Device, verdict and rung statuses hashed, so the help desk can match a
// code read out over the phone with a device and a state.
std::string support_code(const DoctorSnapshot& s, ReadinessVerdict v, const std::vector<ReadinessRung>& rungs) {
  std::string input = s.device_id ? *s.device_id : "-";
  input += '|';
  input += display_name(v);
  input += '|';
  for (std::size_t i = 0; i < rungs.size(); ++i) {
    if (i > 0) input += ',';
    input += rungs[i].id;
    input += '=';
    input += display_name(rungs[i].status);
  }
  std::string code = sha256_hex(input).substr(0, 8);
  for (char& c : code) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return code;
}

}  // namespace

std::string url_host(std::string_view url) {
  const std::string lowered = text::ascii_lower(url);
  std::string_view rest = lowered;
  if (const auto slashes = rest.find("//"); slashes != std::string_view::npos) rest.remove_prefix(slashes + 2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    authority.remove_prefix(1);
    return std::string(authority.substr(0, authority.find(']')));
  }
  if (std::count(authority.begin(), authority.end(), ':') == 1) return std::string(authority.substr(0, authority.find(':')));
  return std::string(authority);
}

bool is_loopback_url(std::string_view url) {
  return http::is_loopback_host(url_host(text::trim_unicode_white_space(url)), http::LoopbackRule::ThisComputer);
}

bool is_enabled(const DoctorSnapshot& s) {
  return !s.kill_switch && s.token_state != TokenState::Missing && s.token_state != TokenState::Expired &&
         !s.capabilities.empty() && has_active_project(s) && s.modules_running >= s.modules_desired;
}

ReadinessReport diagnose(const DoctorSnapshot& s) {
  const Loopback loopback = loopback_tests(s);
  ReadinessReport report;
  report.generated_at = s.generated_at;
  report.device_id = s.device_id;
  report.binary_version = s.binary_version;
  report.rungs.push_back(cloud_health_rung(s, loopback));
  report.rungs.push_back(identity_rung(s));
  report.rungs.push_back(authority_rung(s));
  report.rungs.push_back(delivery_rung(s));
  Verdict v = verdict(s, loopback);
  report.verdict = v.verdict;
  report.headline = std::move(v.headline);
  report.action = std::move(v.action);
  report.support_code = support_code(s, report.verdict, report.rungs);
  return report;
}

}  // namespace vesk::doctor
