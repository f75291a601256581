/*
 * Turns the findings of a snapshot into Italian sentences for the operator. The functions read the
 * snapshot without changing it and use first-match chains, so the order of the tests decides which
 * cause is named when several hold. A new case must therefore be placed by priority, not just
 * appended.
 */
#include "host-agent/doctor-readiness/texts.h"

#include "base/text/ascii.h"

namespace vesk::doctor {

// Earlier failures tend to cause later ones: without a route, name lookup and TCP fail as well, so
// naming those would mislead.
std::optional<NetworkFailureText> network_failure_text(const DoctorSnapshot& s) {
  auto text = [](const char* headline, const char* action, bool ambiguous = false) {
    return std::optional<NetworkFailureText>(NetworkFailureText{headline, action, ambiguous});
  };
  if (s.link.kind == LinkKind::NoRoute) {
    return text("Questo computer non ha collegamento di rete", "Collega il cavo di rete oppure accedi al Wi-Fi");
  }
  if (s.link.kind == LinkKind::Up && s.link.no_dhcp) {
    return text("Il computer è collegato ma non ha ricevuto un indirizzo di rete",
                "Scollega e ricollega il cavo; se non basta, riavvia il router");
  }
  // Comes before the DNS, TCP and TLS findings because a login page that intercepts traffic can
  // make those fail too.
  if (s.captive_portal) {
    return text("La rete richiede un accesso: apri il browser e completa il login Wi-Fi",
                "Completa l'accesso alla rete, poi ricontrolla");
  }
  if (s.dns.kind == DnsKind::Failed) {
    return text("Il nome del server VESK non viene trovato",
                "Riconnetti la VPN o la rete aziendale; se persiste, contatta l'IT");
  }
  if (s.tcp443 == TcpProbeResult::Refused) {
    return text("La rete rifiuta il collegamento a VESK", "Chiedi all'IT di consentire il traffico verso VESK");
  }
  // With no proxy known, a timeout can't be pinned on one culprit, so this is the one text marked
  // ambiguous. The next test is reached on a timeout just when a proxy is set.
  if (s.tcp443 == TcpProbeResult::Timeout && !s.proxy) {
    return text("Qualcosa blocca il collegamento a VESK: rete, proxy o firewall non distinguibili automaticamente",
                "Contatta l'IT indicando che la porta 443 verso VESK non si apre", true);
  }
  if (s.tcp443 == TcpProbeResult::Timeout) {
    return text("Il proxy aziendale non risponde", "Verifica l'accesso al proxy o alla VPN, poi ricontrolla");
  }
  // Exactly 300 seconds either way is tolerated; 301 is not. It precedes TLS because a wrong clock
  // makes valid certificates look expired or not yet valid.
  if (s.clock_skew_sec && (*s.clock_skew_sec > 300 || *s.clock_skew_sec < -300)) {
    return text("La data e l'ora di questo computer sono sbagliate",
                "Correggi data e ora (o attiva la sincronizzazione automatica)");
  }
  if (s.tls == ProbeResult::Failed) {
    return text("Il collegamento sicuro viene rifiutato: possibile ispezione HTTPS aziendale",
                "Chiedi all'IT di escludere VESK dall'ispezione HTTPS");
  }
  return std::nullopt;
}

// An empty map gives false.
bool has_active_project(const DoctorSnapshot& s) {
  for (const auto& [project, status] : s.policy_status_by_project) {
    if (text::ascii_iequals(status, "active") || text::ascii_iequals(status, "ok")) return true;
  }
  return false;
}

// Runs from the broadest block to the narrowest. An Unknown token falls through, as it doesn't
// prove that authorization was lost.
std::string status_text(const DoctorSnapshot& s) {
  if (s.kill_switch) return "Blocco di sicurezza attivo su questo computer";
  if (s.token_state == TokenState::Missing || s.token_state == TokenState::Expired) {
    return "Questo computer non è più autorizzato";
  }
  if (s.capabilities.empty()) return "Non abilitato: nessuna funzione assegnata";
  if (!has_active_project(s)) return "Non abilitato: manca l'autorizzazione di progetto";
  if (s.modules_running < s.modules_desired) return "Non abilitato: un componente non è partito";
  return "Non abilitato";
}

// Division rounds down, so 150 seconds gives 2 minutes. Hours and days start at 2, which keeps
// their plural words right: 7200 gives 2 hours, 172799 gives 47 hours and 172800 gives 2 days.
std::string relative_age(std::int64_t s) {
  if (s < 0) return "in un istante futuro (orologio da controllare)";
  if (s < 90) return "meno di un minuto fa";
  if (s < 3600) return std::to_string(s / 60) + " minuti fa";
  if (s < 7200) return "circa un'ora fa";
  if (s < 172800) return std::to_string(s / 3600) + " ore fa";
  return std::to_string(s / 86400) + " giorni fa";
}

}  // namespace vesk::doctor
