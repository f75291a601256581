/*
 * Feeds the diagnosis and its text helpers with snapshots built by hand, so no health file,
 * network or clock takes part. A report test typically starts from one healthy snapshot, changes
 * the few fields under test, and compares the resulting verdict, headline, rungs, evidence or
 * support code. The snapshot tables apply each row to a fresh copy, so rows cannot affect one
 * another. Operator texts are compared whole, so a changed word fails a check here.
 */
#include "host-agent/doctor-readiness/diagnose.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>

#include "host-agent/doctor-readiness/texts.h"
#include "json/core/writer.h"

namespace vesk::doctor {
namespace {

// A connected, enabled agent that has done work, with a reachable gateway.
DoctorSnapshot ready_snapshot() {
  // Fields not set here keep their defaults: network findings not measured, kill switch off, no
  // run journal fault, 0 modules desired and 0 running. None of these counts against the agent, so
  // the unchanged snapshot comes out Ready.
  DoctorSnapshot s;
  s.generated_at = "2026-01-02T03:04:05+00:00";
  s.binary_version = "1.0.0";
  s.gateway_url = "https://gw.example.com";
  s.kernel_url = "https://kernel.example.com";
  s.health_readable = true;
  s.connected = true;
  s.poll_age_sec = 5;
  s.token_state = TokenState::Present;
  s.device_id = "d1";
  // "Active" here and "OK" in the status text test both count as an authorised project, while
  // "suspended" in the verdict table does not.
  s.policy_status_by_project = {{"p1", "Active"}};
  s.last_command_ts = "2026-01-02T03:00:00Z";
  // 245 s is the gap between 03:00:00 and 03:04:05, and the delivery texts give it as 4 minutes
  // (245 / 60, rounded down). It is a field of its own and must be changed by hand.
  s.last_command_age_sec = 245;
  // This counts successes, not commands received: with 2 failures added, the delivery text says 4
  // succeeded and 2 failed.
  s.commands_processed_total = 4;
  s.capabilities = {"printing"};
  s.gateway_probe = {GatewayOutcome::Reachable, 200};
  return s;
}

// Returns a copy, because callers pass the temporary report straight from diagnose() and a
// reference into it would dangle after the statement. An id that is not in the report throws,
// which googletest records as a failure of the running test.
ReadinessRung rung_of(const ReadinessReport& r, std::string_view id) {
  for (const auto& rung : r.rungs) {
    if (rung.id == id) return rung;
  }
  throw std::runtime_error("no rung");
}

TEST(Diagnose, HealthyAgentIsReadyWithFourOkRungsInOrder) {
  const ReadinessReport r = diagnose(ready_snapshot());
  EXPECT_EQ(r.schema, "vesk.drovane-doctor/v1");
  EXPECT_EQ(r.verdict, ReadinessVerdict::Ready);
  EXPECT_EQ(r.headline, "Operativo");
  ASSERT_EQ(r.rungs.size(), 4u);
  const char* ids[] = {"cloud_health", "identity", "authority", "delivery"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.rungs[i].id, ids[i]);
    EXPECT_EQ(r.rungs[i].status, RungStatus::Ok) << ids[i];
    ASSERT_TRUE(r.rungs[i].evidence && r.rungs[i].evidence->is_object());
  }
  EXPECT_EQ(r.rungs[3].operator_message, "Ultimo comando 4 minuti fa, tutti riusciti");
  // The expected text has its keys in ascending order and null for a clock skew and proxy that
  // were not found. A Reachable probe is written without its status 200, unlike an HTTP failure,
  // which becomes "http_503".
  EXPECT_EQ(json::write_compact(*r.rungs[0].evidence),
            R"({"captive_portal":false,"clock_skew_sec":null,"dns":"non verificato",)"
            R"("gateway_loopback":false,"gateway_probe":"reachable","gateway_url":"https://gw.example.com",)"
            R"("kernel_loopback":false,"kernel_url":"https://kernel.example.com","link":"non verificato",)"
            R"("proxy":null,"tcp443":"Unknown","tls":"Unknown"})");
}

TEST(Diagnose, SupportCodeIsTheUpperCasedHeadOfAnIndependentSha256) {
  const ReadinessReport r = diagnose(ready_snapshot());
  // The hashed text is the device id, the verdict and the rungs as id=status in report order.
  // Reordering the rungs or renaming a status word would therefore change the support code of an
  // unchanged agent.
  const std::string input = "d1|Ready|cloud_health=Ok,identity=Ok,authority=Ok,delivery=Ok";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  char expected[9];
  std::snprintf(expected, sizeof expected, "%02X%02X%02X%02X", digest[0], digest[1], digest[2], digest[3]);
  EXPECT_EQ(r.support_code, std::string(expected));

  // Without a device id the hashed text starts with a dash, and the identity rung is still Ok.
  DoctorSnapshot anonymous = ready_snapshot();
  anonymous.device_id.reset();
  const std::string dash = "-|Ready|cloud_health=Ok,identity=Ok,authority=Ok,delivery=Ok";
  SHA256(reinterpret_cast<const unsigned char*>(dash.data()), dash.size(), digest);
  std::snprintf(expected, sizeof expected, "%02X%02X%02X%02X", digest[0], digest[1], digest[2], digest[3]);
  EXPECT_EQ(diagnose(anonymous).support_code, std::string(expected));
}

struct VerdictCase {
  const char* name;
  void (*change)(DoctorSnapshot&);
  ReadinessVerdict verdict;
  const char* headline;
};

TEST(Diagnose, VerdictFollowsItsPrecedence) {
  // The limits are tested on both sides: a poll age of 150 s is fresh, 151 to 300 s is unstable
  // and 301 s is disconnected; two poll failures in a row are unstable and three disconnect. Rows
  // that set two conditions at once fix which one wins.
  const VerdictCase cases[] = {
      {"poll age 150 is fresh", [](DoctorSnapshot& s) { s.poll_age_sec = 150; }, ReadinessVerdict::Ready, "Operativo"},
      {"poll age 151 is unstable", [](DoctorSnapshot& s) { s.poll_age_sec = 151; }, ReadinessVerdict::Degraded,
       "Il collegamento è instabile"},
      {"poll age 300 is unstable", [](DoctorSnapshot& s) { s.poll_age_sec = 300; }, ReadinessVerdict::Degraded,
       "Il collegamento è instabile"},
      {"poll age 301 is disconnected", [](DoctorSnapshot& s) { s.poll_age_sec = 301; },
       ReadinessVerdict::Disconnected, "Il collegamento con VESK non è attivo"},
      {"a negative poll age is fresh", [](DoctorSnapshot& s) { s.poll_age_sec = -4000; }, ReadinessVerdict::Ready,
       "Operativo"},
      {"two poll failures are unstable", [](DoctorSnapshot& s) { s.consecutive_poll_failures = 2; },
       ReadinessVerdict::Degraded, "Il collegamento è instabile"},
      {"three poll failures disconnect", [](DoctorSnapshot& s) { s.consecutive_poll_failures = 3; },
       ReadinessVerdict::Disconnected, "Il collegamento con VESK non è attivo"},
      {"not connected with a named cause",
       [](DoctorSnapshot& s) {
         // The link finding supplies the headline in place of the general one about the
         // connection, although the gateway probe in this snapshot still says Reachable.
         s.connected = false;
         s.link = {LinkKind::NoRoute, "", false};
       },
       ReadinessVerdict::Disconnected, "Questo computer non ha collegamento di rete"},
      {"every command failed",
       [](DoctorSnapshot& s) {
         s.commands_processed_total = 0;
         s.commands_failed_total = 3;
       },
       ReadinessVerdict::Degraded, "Il collegamento funziona, ma ogni comando ricevuto fallisce"},
      {"every command failed while unstable",
       [](DoctorSnapshot& s) {
         // Both conditions lead to Degraded, so the headline shows the order: failing commands are
         // named ahead of the poll failure.
         s.commands_processed_total = 0;
         s.commands_failed_total = 3;
         s.consecutive_poll_failures = 1;
       },
       ReadinessVerdict::Degraded, "Il collegamento funziona, ma ogni comando ricevuto fallisce"},
      {"idle and reachable",
       [](DoctorSnapshot& s) {
         s.commands_processed_total = 0;
         s.last_command_ts.reset();
         s.last_command_age_sec.reset();
       },
       ReadinessVerdict::IdleReady, "Pronto, in attesa di lavoro"},
      {"idle with the health route failing",
       [](DoctorSnapshot& s) {
         // The agent is connected and its poll is fresh, so the 503 from the health check is what
         // turns IdleReady into Degraded.
         s.commands_processed_total = 0;
         s.last_command_ts.reset();
         s.gateway_probe = {GatewayOutcome::HttpStatus, 503};
       },
       ReadinessVerdict::Degraded, "Il collegamento è instabile"},
      {"kill switch", [](DoctorSnapshot& s) { s.kill_switch = true; }, ReadinessVerdict::ConnectedNotEnabled,
       "Blocco di sicurezza attivo su questo computer"},
      {"no active project", [](DoctorSnapshot& s) { s.policy_status_by_project = {{"p1", "suspended"}}; },
       ReadinessVerdict::ConnectedNotEnabled, "Collegato ma non abilitato: manca l'autorizzazione di progetto"},
      {"token gone", [](DoctorSnapshot& s) { s.token_state = TokenState::Expired; },
       ReadinessVerdict::ConnectedNotEnabled, "Collegato ma questo computer non è più autorizzato"},
      {"inert capabilities do not change the verdict",
       [](DoctorSnapshot& s) { s.unsatisfiable_password_capabilities = {"printing"}; }, ReadinessVerdict::Ready,
       "Operativo"},
      {"unreadable health file wins over a loopback gateway",
       [](DoctorSnapshot& s) {
         // The default snapshot has health_readable false. The verdict must be Unknown and not
         // Misconfigured, because the unreadable file is judged before the address.
         s = DoctorSnapshot{};
         s.gateway_url = "http://127.0.0.1:3010";
       },
       ReadinessVerdict::Unknown, "Non riesco a leggere lo stato del collegamento"},
      {"loopback gateway", [](DoctorSnapshot& s) { s.gateway_url = "http://127.0.0.1:3010"; },
       ReadinessVerdict::Misconfigured, "Il collegamento è configurato male: punta a questo stesso computer"},
      {"loopback kernel", [](DoctorSnapshot& s) { s.kernel_url = "http://localhost:3002"; },
       ReadinessVerdict::Misconfigured, "Il trasferimento dei file verso il gestionale è configurato male"},
      {"loopback allowed",
       [](DoctorSnapshot& s) {
         s.gateway_url = "http://127.0.0.1:3010";
         s.allow_loopback = true;
       },
       ReadinessVerdict::Ready, "Operativo"},
      {"a damaged run journal stops every command",
       [](DoctorSnapshot& s) {
         // Four commands have succeeded and the poll is fresh, yet the fault outranks them: with
         // an unusable journal no further command is run.
         s.run_journal_fault = "damaged";
         s.run_journal_file = "/s/run-journal.jsonl";
       },
       ReadinessVerdict::Degraded,
       "Nessun comando viene eseguito: il registro dei comandi eseguiti (/s/run-journal.jsonl) è illeggibile"},
      {"a damaged run journal while disconnected",
       [](DoctorSnapshot& s) {
         s.run_journal_fault = "damaged";
         s.consecutive_poll_failures = 3;
       },
       ReadinessVerdict::Disconnected, "Il collegamento con VESK non è attivo"},
  };
  for (const VerdictCase& c : cases) {
    DoctorSnapshot s = ready_snapshot();
    c.change(s);
    const ReadinessReport r = diagnose(s);
    EXPECT_EQ(r.verdict, c.verdict) << c.name;
    EXPECT_EQ(r.headline, c.headline) << c.name;
  }
}

TEST(Diagnose, LoopbackGatewayFailsTheCloudRungWithItsOwnTexts) {
  DoctorSnapshot s = ready_snapshot();
  s.gateway_url = "http://127.0.0.1:3010";
  const ReadinessRung cloud = rung_of(diagnose(s), "cloud_health");
  EXPECT_EQ(cloud.status, RungStatus::Fail);
  EXPECT_EQ(cloud.operator_message, "Il collegamento punta a questo stesso computer invece che a VESK");
  EXPECT_EQ(*cloud.evidence->find("gateway_loopback"), json::Value(true));
  // The address is still loopback, yet the evidence now says false: gateway_loopback reports a
  // loopback address that is not allowed, not the address alone.
  s.allow_loopback = true;
  EXPECT_EQ(*rung_of(diagnose(s), "cloud_health").evidence->find("gateway_loopback"), json::Value(false));
}

TEST(LoopbackUrl, RecognisesThisComputerWhateverTheSpelling) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:3010", true},   {"::1", true},
      {"http://[::1]:3010/x", true},     {"http://u@localhost", true},
      {"  HTTP://LocalHost:80 ", true},  {"https://printer.localhost/", true},
      {"http://0.0.0.0", true},          {"http://[::]", true},
      {"http://127.255.1.2?q", true},    {"http://10.0.0.127", false},
      {"http://127.0.0.1.example.com", false}, {"http://localhost.example.com", false},
      {"http://[::ffff:127.0.0.1]", false},    {"http://", false},
      {"http://evil.com@127.0.0.1/", true},    {"http://127.0.0.1@evil.com/", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(is_loopback_url(url), loopback) << url;
}

TEST(Diagnose, UnreadableHealthFileLeavesTheRungsUnknown) {
  // A default snapshot stands for a health file that could not be read. Its zeros and empty lists
  // mean not known, so the identity and delivery rungs must say Unknown rather than Fail.
  const ReadinessReport r = diagnose(DoctorSnapshot{});
  EXPECT_EQ(rung_of(r, "identity").status, RungStatus::Unknown);
  EXPECT_EQ(rung_of(r, "authority").operator_message, "Non riesco a leggere le abilitazioni");
  EXPECT_EQ(rung_of(r, "delivery").operator_message, "Non riesco a leggere se sia mai arrivato del lavoro");
  EXPECT_EQ(rung_of(r, "delivery").status, RungStatus::Unknown);
  EXPECT_FALSE(r.device_id);
}

struct RungCase {
  const char* name;
  void (*change)(DoctorSnapshot&);
  RungStatus status;
  bool ambiguous;
  const char* message;
};

TEST(Diagnose, DeliveryRungRows) {
  // An age of 86401 s is one second over a day and gives Warn; the text says 24 hours because the
  // division drops the rest. A negative age stays Ok but points to the clock. A missing age gives
  // Warn, since work has arrived at an unknown time.
  const RungCase cases[] = {
      {"nothing yet",
       [](DoctorSnapshot& s) {
         // The last command time and age stay set from the healthy snapshot, so the two zero
         // counts decide this text.
         s.commands_processed_total = 0;
       },
       RungStatus::Ok, false, "Non e' ancora arrivato nessun comando da VESK"},
      {"all failed",
       [](DoctorSnapshot& s) {
         s.commands_processed_total = 0;
         s.commands_failed_total = 3;
       },
       RungStatus::Fail, false, "Il lavoro arriva ma non riesce: 3 comandi ricevuti, tutti falliti"},
      {"no age", [](DoctorSnapshot& s) { s.last_command_age_sec.reset(); }, RungStatus::Warn, true,
       "Del lavoro e' arrivato (4 comandi), ma non riesco a dire quando"},
      {"older than a day", [](DoctorSnapshot& s) { s.last_command_age_sec = 86401; }, RungStatus::Warn, true,
       "L'ultimo comando risale a 24 ore fa: puo' essere normale, ma da allora questo computer non ha fatto nulla "
       "per VESK"},
      {"some failed", [](DoctorSnapshot& s) { s.commands_failed_total = 2; }, RungStatus::Ok, false,
       "Ultimo comando 4 minuti fa — 4 riusciti, 2 falliti"},
      {"in the future", [](DoctorSnapshot& s) { s.last_command_age_sec = -10; }, RungStatus::Ok, false,
       "Ultimo comando in un istante futuro (orologio da controllare), tutti riusciti"},
      {"run journal damaged before any command",
       [](DoctorSnapshot& s) {
         // Without the fault this would be the Ok row at the top of the table. The journal is
         // judged first, so an agent without any work yet still fails the rung.
         s.commands_processed_total = 0;
         s.run_journal_fault = "damaged";
         s.run_journal_file = "/s/run-journal.jsonl";
       },
       RungStatus::Fail, false,
       "Nessun comando viene eseguito: il registro dei comandi eseguiti (/s/run-journal.jsonl) è illeggibile"},
      {"run journal unwritable",
       [](DoctorSnapshot& s) {
         s.run_journal_fault = "unwritable";
         s.run_journal_file = "/s/run-journal.jsonl";
       },
       RungStatus::Fail, false,
       "Nessun comando viene eseguito: il registro dei comandi eseguiti (/s/run-journal.jsonl) non si può scrivere"},
  };
  for (const RungCase& c : cases) {
    DoctorSnapshot s = ready_snapshot();
    c.change(s);
    const ReadinessRung r = rung_of(diagnose(s), "delivery");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.ambiguous, c.ambiguous) << c.name;
    EXPECT_EQ(r.operator_message, c.message) << c.name;
  }
}

// The check names the file and what the operator does, in the rung and in
// the verdict alike.
TEST(Diagnose, ARunJournalFaultSaysWhatToDoWithItsFile) {
  DoctorSnapshot s = ready_snapshot();
  s.run_journal_fault = "damaged";
  s.run_journal_file = "/s/run-journal.jsonl";
  const ReadinessReport r = diagnose(s);
  const ReadinessRung delivery = rung_of(r, "delivery");
  EXPECT_EQ(delivery.operator_action,
            "Sposta altrove il file /s/run-journal.jsonl (o ripristinalo da una copia): il servizio riprende da solo");
  // The failing rung's advice is also the report's main advice, so the two must stay the same
  // text.
  EXPECT_EQ(r.action, delivery.operator_action);
  EXPECT_EQ(delivery.evidence->find("run_journal_file")->as_string(), "/s/run-journal.jsonl");
  // Moving the journal away is the advice for a damaged file, while an unwritable one asks for
  // free disk space or folder permissions.
  s.run_journal_fault = "unwritable";
  EXPECT_EQ(rung_of(diagnose(s), "delivery").operator_action,
            "Libera spazio sul disco o ripristina i permessi della sua cartella: il servizio riprova da solo");
}

TEST(Diagnose, AuthorityRungNamesInertCapabilitiesPasswordFirst) {
  DoctorSnapshot s = ready_snapshot();
  s.capabilities = {"inspection", "printing"};
  // A capability is reported as inert when it is also granted, so "other" drops out. The rest keep
  // the order of this list, printing before inspection, and not the ascending order of the granted
  // ones.
  s.unsatisfiable_password_capabilities = {"other", "printing", "inspection"};
  s.unsatisfiable_consent_capabilities = {"printing"};
  ReadinessRung r = rung_of(diagnose(s), "authority");
  EXPECT_EQ(r.status, RungStatus::Fail);
  EXPECT_EQ(json::write_compact(*r.evidence),
            R"({"capabilities_concesse_ma_inerti":["printing","inspection"],"perche":)"
            R"("consent_mode=unattended_with_password senza PasswordSubsystem ne' tray IPC in questa build"})");

  // No granted capability is left in the password list, so the consent list decides, and its
  // reason and text take over.
  s.unsatisfiable_password_capabilities = {"other"};
  r = rung_of(diagnose(s), "authority");
  EXPECT_EQ(r.operator_message,
            "Alcune abilitazioni concesse non sono esercitabili da questa versione: richiedono una conferma sullo "
            "schermo, e questo servizio non ha un'interfaccia da cui chiederla");
  // The second literal needs its own delimiter x, because its text has a closing bracket followed
  // by a quote, which would end a plain raw string.
  EXPECT_EQ(json::write_compact(*r.evidence),
            R"({"capabilities_concesse_ma_inerti":["printing"],"perche":)"
            R"x("consent_mode=always_prompt senza tray IPC in questa build (runtime headless)"})x");

  s = ready_snapshot();
  s.connected = false;
  EXPECT_EQ(rung_of(diagnose(s), "authority").operator_message,
            "Non riesco a verificare le abilitazioni senza collegamento");
}

TEST(Diagnose, CloudRungNamesTheNetworkCauseOrAdmitsAmbiguity) {
  DoctorSnapshot s = ready_snapshot();
  s.gateway_probe = {GatewayOutcome::Unreachable, 0};
  ReadinessRung r = rung_of(diagnose(s), "cloud_health");
  EXPECT_TRUE(r.ambiguous);
  EXPECT_EQ(r.operator_message,
            "Non riesco a raggiungere VESK: rete, proxy o firewall non distinguibili automaticamente");
  s.dns = {DnsKind::Failed, 0, 0};
  r = rung_of(diagnose(s), "cloud_health");
  EXPECT_FALSE(r.ambiguous);
  EXPECT_EQ(r.operator_message, "Il nome del server VESK non viene trovato");
  // The failed DNS finding is still set. An HTTP answer shows that the network path works, so the
  // 503 wins and the fault is placed in the service.
  s.gateway_probe = {GatewayOutcome::HttpStatus, 503};
  r = rung_of(diagnose(s), "cloud_health");
  EXPECT_EQ(r.operator_message, "Internet funziona, ma il servizio VESK non è disponibile");
  EXPECT_EQ(*r.evidence->find("gateway_probe"), json::Value("http_503"));
}

TEST(OperatorTexts, RelativeAge) {
  // Ages are cut to whole units: 90 s is 1 minute and 3599 s is 59 minutes (3599 / 60). Hours last
  // up to 172799 s, which gives 47; from 172800 s, 48 hours, the text counts days and says 2.
  const std::pair<std::int64_t, const char*> cases[] = {
      {-1, "in un istante futuro (orologio da controllare)"},
      {0, "meno di un minuto fa"},
      {89, "meno di un minuto fa"},
      {90, "1 minuti fa"},
      {3599, "59 minuti fa"},
      {3600, "circa un'ora fa"},
      {7200, "2 ore fa"},
      {172799, "47 ore fa"},
      {172800, "2 giorni fa"},
  };
  for (const auto& [age, text] : cases) EXPECT_EQ(relative_age(age), text) << age;
}

TEST(OperatorTexts, NetworkFailureWalksFromTheLinkUp) {
  struct Case {
    const char* name;
    void (*change)(DoctorSnapshot&);
    const char* headline;  // null: nothing named
    bool ambiguous;
  };
  // Rows with two findings show the order: the link comes before DNS, and the captive portal
  // before the port. The clock is blamed when it is more than 300 s off, whatever the sign, so 301
  // and -301 give the text and -300 gives nothing. The gateway probe stays Reachable throughout,
  // so the network findings decide.
  const Case cases[] = {
      {"no route beats failed DNS",
       [](DoctorSnapshot& s) {
         s.link = {LinkKind::NoRoute, "", false};
         s.dns.kind = DnsKind::Failed;
       },
       "Questo computer non ha collegamento di rete", false},
      {"no DHCP address", [](DoctorSnapshot& s) { s.link = {LinkKind::Up, "169.254.10.20", true}; },
       "Il computer è collegato ma non ha ricevuto un indirizzo di rete", false},
      {"captive portal beats a refused port",
       [](DoctorSnapshot& s) {
         s.captive_portal = true;
         s.tcp443 = TcpProbeResult::Refused;
       },
       "La rete richiede un accesso: apri il browser e completa il login Wi-Fi", false},
      {"refused", [](DoctorSnapshot& s) { s.tcp443 = TcpProbeResult::Refused; },
       "La rete rifiuta il collegamento a VESK", false},
      {"timeout without proxy", [](DoctorSnapshot& s) { s.tcp443 = TcpProbeResult::Timeout; },
       "Qualcosa blocca il collegamento a VESK: rete, proxy o firewall non distinguibili automaticamente", true},
      {"timeout with proxy",
       [](DoctorSnapshot& s) {
         s.tcp443 = TcpProbeResult::Timeout;
         s.proxy = "http://proxy:3128";
       },
       "Il proxy aziendale non risponde", false},
      {"clock 301 s behind", [](DoctorSnapshot& s) { s.clock_skew_sec = 301; },
       "La data e l'ora di questo computer sono sbagliate", false},
      {"clock 301 s ahead", [](DoctorSnapshot& s) { s.clock_skew_sec = -301; },
       "La data e l'ora di questo computer sono sbagliate", false},
      {"clock 300 s off", [](DoctorSnapshot& s) { s.clock_skew_sec = -300; }, nullptr, false},
      {"tls", [](DoctorSnapshot& s) { s.tls = ProbeResult::Failed; },
       "Il collegamento sicuro viene rifiutato: possibile ispezione HTTPS aziendale", false},
      {"link up with DHCP", [](DoctorSnapshot& s) { s.link = {LinkKind::Up, "10.1.2.3", false}; }, nullptr, false},
      {"all fine", [](DoctorSnapshot&) {}, nullptr, false},
  };
  for (const Case& c : cases) {
    DoctorSnapshot s = ready_snapshot();
    c.change(s);
    const auto text = network_failure_text(s);
    // A null headline means that the function must return nothing, and continue keeps the row away
    // from the dereference below.
    if (c.headline == nullptr) {
      EXPECT_FALSE(text) << c.name;
      continue;
    }
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(text->headline, c.headline) << c.name;
    EXPECT_EQ(text->ambiguous, c.ambiguous) << c.name;
  }
}

TEST(OperatorTexts, StatusTextTakesTheFirstReason) {
  DoctorSnapshot s = ready_snapshot();
  // The kill switch and the empty capability list are set together, so the first text shows that
  // the switch is checked first.
  s.kill_switch = true;
  s.capabilities.clear();
  EXPECT_EQ(status_text(s), "Blocco di sicurezza attivo su questo computer");
  s.kill_switch = false;
  EXPECT_EQ(status_text(s), "Non abilitato: nessuna funzione assegnata");
  s.capabilities = {"printing"};
  s.policy_status_by_project.clear();
  EXPECT_EQ(status_text(s), "Non abilitato: manca l'autorizzazione di progetto");
  s.policy_status_by_project = {{"p", "OK"}};
  // One running module out of two desired leaves the agent not enabled, in the text and in
  // is_enabled alike; 2 of 2 clears it.
  s.modules_desired = 2;
  s.modules_running = 1;
  EXPECT_EQ(status_text(s), "Non abilitato: un componente non è partito");
  EXPECT_FALSE(is_enabled(s));
  s.modules_running = 2;
  EXPECT_TRUE(is_enabled(s));
}

}  // namespace
}  // namespace vesk::doctor
