/*
 * Runs the real command-line parser under a controlled environment and checks the outcome: parsed
 * options, or an exit status with its text. Nearly all tests go through parse_with, which sets or
 * unsets the variables in kVariables before it calls parse; with_required adds the two mandatory
 * values where a test is about something else. daemon_or_fail then unpacks the options, while
 * status_of reduces a result to one number for the tables of cases. The last test calls the number
 * parsers directly, without environment or command line.
 */
#include "host-agent/cli/cli.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "host-agent/cli/numbers.h"
#include "tests/support/temp_dir.h"

namespace vesk::cli {
namespace {

using vesk::testing::ScopedEnv;

// The variables parse_with controls. One that the parser reads but this list lacks would keep the
// value of the machine running the tests, and a name a test sets that is not listed here is
// silently ignored.
constexpr const char* kVariables[] = {
    "DROVANE_GATEWAY_URL", "DEVICE_ID",        "DEVICE_REGISTER_TOKEN",  "KERNEL_BASE_URL",
    "STATION",             "POLL_INTERVAL_MS", "MAX_IDLE_INTERVAL_MS",   "PRINTER_MODE",
    "PRINTER_TCP_HOST",    "PRINTER_TCP_PORT", "PRINTER_DEVICE_PATH",    "PRINTER_WINSPOOL_QUEUE",
    "CONFIG_FILE",         "HEALTH_FILE",      "INSPECTION_AUDIT_FILE",  "VESK_TRAY_IPC_SOCKET",
    "VESK_WORKSPACE_ROOT", "VESK_VLLM_ALLOWED_DIRS",
};

// Parses with exactly the given variables set (every other one unset).
std::variant<Cli, ParseExit> parse_with(const std::map<std::string, std::string>& env,
                                        const std::vector<std::string>& args) {
  // The guards are kept until the function returns, because parse reads the environment during its
  // call; a guard made as a temporary inside the loop would be gone by then.
  std::vector<std::unique_ptr<ScopedEnv>> scoped;
  for (const char* name : kVariables) {
    auto it = env.find(name);
    // Unset (nullopt) and set to empty text are passed on as different states, so a test can check
    // that the parser treats an empty variable as unset.
    scoped.push_back(std::make_unique<ScopedEnv>(
        name, it == env.end() ? std::nullopt : std::optional<std::string>(it->second)));
  }
  return parse(args);
}

const std::map<std::string, std::string> kRequired = {{"DEVICE_ID", "dev-1"}, {"DEVICE_REGISTER_TOKEN", "tok"}};

// insert leaves keys that are already there alone, so a value in `extra` wins over kRequired. A
// test that passes DEVICE_ID as "" keeps it empty and still gets "tok" for the token.
std::map<std::string, std::string> with_required(std::map<std::string, std::string> extra) {
  extra.insert(kRequired.begin(), kRequired.end());
  return extra;
}

// A failed parse is recorded with its message, and empty options are returned so that the test
// goes on and reports its other checks too. A parsed `doctor` command would make std::get throw
// instead.
DaemonOptions daemon_or_fail(const std::variant<Cli, ParseExit>& r) {
  if (const auto* exit = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << "parse ended with " << exit->status << ": " << exit->err;
    return {};
  }
  return std::get<DaemonOptions>(std::get<Cli>(r).command);
}

// Maps a result to one number, so that tables can hold accepted and refused cases side by side.
int status_of(const std::variant<Cli, ParseExit>& r) {
  const auto* exit = std::get_if<ParseExit>(&r);
  return exit ? exit->status : -1;  // -1: parsed, the program would run
}

TEST(Cli, HelpVersionAndNoArguments) {
  // Running with no arguments is a usage error, so the usage text goes to standard error and
  // standard output stays empty for scripts that read it.
  auto none = parse_with({}, {});
  ASSERT_EQ(status_of(none), 2);
  EXPECT_TRUE(std::get<ParseExit>(none).out.empty());
  EXPECT_NE(std::get<ParseExit>(none).err.find("doctor"), std::string::npos);

  for (const char* flag : {"--version", "-V"}) {
    auto v = parse_with({}, {flag});
    ASSERT_EQ(status_of(v), 0) << flag;
    // Compared whole, including the newline; it must change together with kCommandName and
    // kVersion.
    EXPECT_EQ(std::get<ParseExit>(v).out, "vesk-drovane-host-agent-nq 1.8.18\n");
  }

  struct HelpCase {
    std::vector<std::string> args;
    const char* must_show;
  };
  // Each case pairs a way to ask for help with a text that must appear in that help. The required
  // variables are not set here, so `daemon -h` also shows that help comes before the check for
  // missing options.
  for (const auto& c : {HelpCase{{"--help"}, "daemon"}, HelpCase{{"daemon", "-h"}, "--poll-interval-ms"},
                        HelpCase{{"help"}, "doctor"}, HelpCase{{"help", "daemon"}, "DROVANE_GATEWAY_URL"},
                        HelpCase{{"help", "doctor"}, "--print-only"}, HelpCase{{"doctor", "--help"}, "CWE-598"}}) {
    auto h = parse_with({}, c.args);
    ASSERT_EQ(status_of(h), 0) << c.args[0];
    EXPECT_NE(std::get<ParseExit>(h).out.find(c.must_show), std::string::npos) << std::get<ParseExit>(h).out;
  }
  // Help on an unknown subcommand is a usage error, not the general help with status 0.
  EXPECT_EQ(status_of(parse_with({}, {"help", "nosuch"})), 2);
}

TEST(Cli, HelpShowsTheFixedTextsByteForByte) {
  struct Case {
    const char* subcommand;
    const char* text;
  };
  // An empty subcommand stands for the general help, where the one-line descriptions of the
  // subcommands are shown.
  const Case cases[] = {
      {"", "Run as long-running daemon: connect to gateway, poll for commands, dispatch to handlers, ack/fail"},
      {"", "Open the local readiness diagnosis in a browser (or just print its URL)"},
      {"daemon",
       "Kernel base URL for the `file.deliver` download-token redemption "
       "(`/api/p/:projectId/project-drive/delivery/redeem`). The ONLY direct host-agent\u2192kernel call; every other "
       "call goes to the gateway"},
      {"daemon",
       "Printer transport: winspool (Windows queue), usb (POS891/libusb), tcp (network), file (capture/device file), "
       "or artifact (EMULATED \u2014 no hardware: writes one durable artifact per command into PRINTER_DEVICE_PATH, "
       "and acks `print.emulated_artifact_created`, never a printer's outcome)"},
      {"daemon", "`PRINTER_MODE=tcp`: hostname/IP of the printer"},
      {"daemon",
       "`PRINTER_MODE=file`: path to device file or capture target. `PRINTER_MODE=artifact`: DIRECTORY that "
       "collects one artifact per command (created if absent)"},
      {"daemon", "`PRINTER_MODE=winspool`: Windows print queue name"},
      {"doctor", "Same override the daemon takes; the sidecars sit beside this file"},
      {"doctor", "Print the URL instead of launching a browser (headless servers)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"help"};
    // The general help is asked for as `help` alone; adding the empty name would pass an extra,
    // empty argument.
    if (*c.subcommand != '\0') args.push_back(c.subcommand);
    const auto r = parse_with({}, args);
    ASSERT_EQ(status_of(r), 0);
    // The search is for one unbroken text, so a help formatter that wrapped these descriptions
    // over several lines would fail here.
    EXPECT_NE(std::get<ParseExit>(r).out.find(c.text), std::string::npos) << c.text;
  }
}

// Sets just the two required variables, so the other values checked come from defaults. Optional
// texts without a default must stay nullopt, which differs from a given empty text.
TEST(Cli, DefaultsWhenNothingElseIsGiven) {
  const auto o = daemon_or_fail(parse_with(kRequired, {"daemon"}));
  EXPECT_EQ(o.gateway_url, "http://127.0.0.1:3010");
  EXPECT_EQ(o.device_id, "dev-1");
  EXPECT_EQ(o.bootstrap_token, "tok");
  EXPECT_EQ(o.kernel_base_url, std::nullopt);
  EXPECT_EQ(o.station, std::nullopt);
  EXPECT_EQ(o.poll_interval_ms, 2000u);
  EXPECT_EQ(o.max_idle_interval_ms, 30000u);
  EXPECT_EQ(o.printer_mode, "winspool");
  EXPECT_EQ(o.printer_tcp_port, 9100);
  EXPECT_EQ(o.printer_winspool_queue, "POS891");
  EXPECT_EQ(o.health_file, std::nullopt);
  EXPECT_TRUE(o.llm_allowed_dirs.empty());
}

TEST(Cli, NumbersFollowOurRulesNotTheParsers) {
  struct Case {
    const char* variable;
    const char* value;
    int status;  // -1 = accepted
  };
  // The last two rows fail for different reasons: 18446744073709551616 is 2^64 and does not fit
  // the number type, while 18446744073709551615 is read correctly and then exceeds the interval
  // limit. Port 0 is accepted, since the range starts there.
  const Case cases[] = {
      {"PRINTER_TCP_PORT", "65536", 2}, {"PRINTER_TCP_PORT", "-1", 2},  {"PRINTER_TCP_PORT", "0", -1},
      {"PRINTER_TCP_PORT", "0x10", 2},  {"PRINTER_TCP_PORT", "+80", -1}, {"POLL_INTERVAL_MS", "+2500", -1},
      {"POLL_INTERVAL_MS", "-1", 2},    {"POLL_INTERVAL_MS", "0x10", 2}, {"POLL_INTERVAL_MS", " 5", 2},
      {"POLL_INTERVAL_MS", "1e3", 2},   {"MAX_IDLE_INTERVAL_MS", "18446744073709551616", 2},
      {"MAX_IDLE_INTERVAL_MS", "18446744073709551615", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_of(parse_with(with_required({{c.variable, c.value}}), {"daemon"})), c.status)
        << c.variable << "=" << c.value;
  }
  // The table checks the status alone; these two check that the accepted text also arrives as the
  // right number.
  EXPECT_EQ(daemon_or_fail(parse_with(with_required({{"POLL_INTERVAL_MS", "+2500"}}), {"daemon"})).poll_interval_ms,
            2500u);
  EXPECT_EQ(daemon_or_fail(parse_with(with_required({{"PRINTER_TCP_PORT", "0"}}), {"daemon"})).printer_tcp_port, 0);
  // The same refusal on the command line, where the value starts with a dash and could be taken
  // for an option.
  EXPECT_EQ(status_of(parse_with(kRequired, {"daemon", "--printer-tcp-port", "-1"})), 2);
}

TEST(Cli, IntervalsOutsideTheirRangeAreUsageErrorsNamingTheLimit) {
  struct Case {
    const char* poll;
    const char* idle;
    const char* says;  // nullptr = accepted
  };
  // Both limits are inclusive, and an idle interval equal to the poll interval is allowed. The
  // idle interval's own range starts at 0 because its real floor is the poll interval: 1999 lies
  // within 0..86400000 and is still refused next to 2000. Where both values are out of range, as
  // in 0/0, the error must give the poll limit. 9300000000000 ms would be 9.3e18 ns, more than the
  // about 9.22e18 a signed 64-bit nanosecond count can hold.
  const Case cases[] = {
      {"100", "100", nullptr},
      {"86400000", "86400000", nullptr},
      {"2000", "2000", nullptr},
      {"99", "30000", "outside 100..86400000 ms"},
      {"0", "0", "outside 100..86400000 ms"},
      {"86400001", "86400001", "outside 100..86400000 ms"},
      {"9300000000000", "30000", "outside 100..86400000 ms"},  // past the clock's range
      {"2000", "86400001", "outside 0..86400000 ms"},
      {"2000", "18446744073709551615", "outside 0..86400000 ms"},
      {"2000", "1999", "(--max-idle-interval-ms): value 1999 is below the poll interval of 2000 ms"},
  };
  for (const auto& c : cases) {
    auto r = parse_with(with_required({{"POLL_INTERVAL_MS", c.poll}, {"MAX_IDLE_INTERVAL_MS", c.idle}}), {"daemon"});
    if (c.says == nullptr) {
      EXPECT_EQ(status_of(r), -1) << c.poll << "/" << c.idle;
      // An accepted case holds no ParseExit, so the message check below must be skipped.
      continue;
    }
    ASSERT_EQ(status_of(r), 2) << c.poll << "/" << c.idle;
    EXPECT_NE(std::get<ParseExit>(r).err.find(c.says), std::string::npos) << std::get<ParseExit>(r).err;
  }
}

// The operator of a service sets variables, not options: a value the
// environment gave is named by its variable, one from the command line by
// its option.
TEST(Cli, UsageErrorsNameTheVariableThatGaveTheValue) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string says;
  };
  // The third case sets both sources: the option's 7 beats the variable's 5, so the error must
  // name the option and quote 7. In the fourth, 150 is within the idle range but below the default
  // poll interval of 2000.
  const std::vector<Case> cases = {
      {{{"POLL_INTERVAL_MS", "5"}}, {"daemon"}, "POLL_INTERVAL_MS (--poll-interval-ms): value 5 is outside"},
      {{}, {"daemon", "--poll-interval-ms", "5"}, "--poll-interval-ms: value 5 is outside"},
      {{{"POLL_INTERVAL_MS", "5"}}, {"daemon", "--poll-interval-ms=7"}, "--poll-interval-ms: value 7 is outside"},
      {{{"MAX_IDLE_INTERVAL_MS", "150"}}, {"daemon"},
       "MAX_IDLE_INTERVAL_MS (--max-idle-interval-ms): value 150 is below the poll interval of 2000 ms"},
      {{{"PRINTER_MODE", "usbb"}}, {"daemon"},
       "PRINTER_MODE (--printer-mode): value usbb is not a printer mode (winspool, usb, tcp, file or artifact)"},
      {{}, {"daemon", "--printer-mode", "lpt"}, "--printer-mode: value lpt is not a printer mode"},
      // The service's file sets DEVICE_ID; an empty value counts as unset.
      {{{"DEVICE_ID", ""}, {"DEVICE_REGISTER_TOKEN", "t"}}, {"daemon"}, "DEVICE_ID (--device-id) is required\n"},
      {{{"DEVICE_ID", "d"}, {"DEVICE_REGISTER_TOKEN", ""}}, {"daemon"},
       "DEVICE_REGISTER_TOKEN (--bootstrap-token) is required\n"},
  };
  for (const auto& c : cases) {
    // with_required does not overwrite the empty values of the last two cases, so each of them
    // lacks exactly one required value.
    auto r = parse_with(with_required(c.env), c.args);
    ASSERT_EQ(status_of(r), 2) << c.says;
    // rfind from position 0 succeeds only when the message starts with the text. A plain search
    // would not notice a variable's name wrongly put before "--poll-interval-ms: value 5".
    EXPECT_EQ(std::get<ParseExit>(r).err.rfind(c.says, 0), 0u) << std::get<ParseExit>(r).err;
  }
  // Letter case and surrounding blanks do not make a mode invalid: "TCP" and " usb " pass like the
  // plain names.
  for (const char* mode : {"winspool", "usb", "tcp", "file", "artifact", "TCP", " usb "}) {
    EXPECT_EQ(status_of(parse_with(with_required({{"PRINTER_MODE", mode}}), {"daemon"})), -1) << mode;
  }
}

TEST(Cli, CommandLineBeatsVariableBeatsDefault) {
  // STATION has both a variable and an option, the gateway address just a variable, so one parse
  // shows two steps of the precedence.
  const auto env = with_required({{"STATION", "from-env"}, {"DROVANE_GATEWAY_URL", "https://gw.example"}});
  const auto o = daemon_or_fail(parse_with(env, {"daemon", "--station=from-cli"}));
  EXPECT_EQ(o.station, "from-cli");
  EXPECT_EQ(o.gateway_url, "https://gw.example");
  // An empty variable counts as unset: the default applies.
  EXPECT_EQ(daemon_or_fail(parse_with(with_required({{"DROVANE_GATEWAY_URL", ""}}), {"daemon"})).gateway_url,
            "http://127.0.0.1:3010");
}

TEST(Cli, EmptyTextAfterEqualsIsAGivenValue) {
  // These variables are set so that an empty option mistaken for a missing one shows up: the
  // station would come back as "from-env" and the device as "dev-1".
  const auto env = with_required({{"STATION", "from-env"}, {"KERNEL_BASE_URL", "http://k.example"}});
  auto o = daemon_or_fail(parse_with(env, {"daemon", "--station=", "--kernel-base-url=", "--device-id=",
                                           "--bootstrap-token=", "--gateway-url=",
                                           "--printer-tcp-host=", "--printer-winspool-queue="}));
  // station is optional, and nullopt does not equal "", so this also proves that the value counts
  // as given.
  EXPECT_EQ(o.station, "");
  EXPECT_EQ(o.kernel_base_url, "");
  EXPECT_EQ(o.device_id, "");
  EXPECT_EQ(o.bootstrap_token, "");
  EXPECT_EQ(o.gateway_url, "");
  EXPECT_EQ(o.printer_tcp_host, "");
  EXPECT_EQ(o.printer_winspool_queue, "");

  // Required options are satisfied by an empty value, after "=" or after a blank.
  o = daemon_or_fail(parse_with({}, {"daemon", "--device-id=", "--bootstrap-token", ""}));
  EXPECT_EQ(o.device_id, "");
  EXPECT_EQ(o.bootstrap_token, "");

  // An empty value never swallows the option after it.
  o = daemon_or_fail(parse_with(kRequired, {"daemon", "--station=", "--printer-mode", "tcp"}));
  // Had "--station=" taken the next argument, the station would be "--printer-mode" and "tcp"
  // would be left over as a positional argument.
  EXPECT_EQ(o.station, "");
  EXPECT_EQ(o.printer_mode, "tcp");

  o = daemon_or_fail(parse_with(kRequired, {"daemon", "--llm-allowed-dirs=", "--llm-allowed-dirs", ""}));
  // Each empty occurrence adds one empty entry; neither is dropped or merged.
  EXPECT_EQ(o.llm_allowed_dirs, (std::vector<std::string>{"", ""}));

  // A value that itself ends in "=" is kept whole.
  o = daemon_or_fail(parse_with(kRequired, {"daemon", "--station", "--x=", "--llm-allowed-dirs=a="}));
  // After a bare "--station" the next argument is its value, even when it looks like an option
  // itself.
  EXPECT_EQ(o.station, "--x=");
  EXPECT_EQ(o.llm_allowed_dirs, std::vector<std::string>{"a="});
}

TEST(Cli, AllowedDirsAreSplitAtCommasAcrossOccurrences) {
  auto o = daemon_or_fail(parse_with(kRequired, {"daemon", "--llm-allowed-dirs", "a,b", "--llm-allowed-dirs", "c"}));
  // "a,b" is split first, then "c" follows, in command-line order.
  EXPECT_EQ(o.llm_allowed_dirs, (std::vector<std::string>{"a", "b", "c"}));
  o = daemon_or_fail(parse_with(with_required({{"VESK_VLLM_ALLOWED_DIRS", "/x,/y"}}), {"daemon"}));
  EXPECT_EQ(o.llm_allowed_dirs, (std::vector<std::string>{"/x", "/y"}));
  o = daemon_or_fail(
      parse_with(with_required({{"VESK_VLLM_ALLOWED_DIRS", "/x,/y"}}), {"daemon", "--llm-allowed-dirs=/z"}));
  // Directories from the command line replace the variable's list; they are not added to it.
  EXPECT_EQ(o.llm_allowed_dirs, (std::vector<std::string>{"/z"}));
}

TEST(Cli, UsageErrorsExitWithTwo) {
  // The required variables are set for all of these, so none fails merely for a missing device or
  // token. Path, number and mode options refuse empty text after "=", unlike the plain text
  // options tested above.
  const std::vector<std::vector<std::string>> cases = {
      {"daemon", "--health-file="},
      {"doctor", "--health-file="},
      {"daemon", "--workspace-root", ""},
      {"daemon", "--config-file="},
      {"daemon", "--printer-device-path="},
      {"daemon", "--audit-file="},
      {"daemon", "--tray-ipc-socket="},
      {"daemon", "--workspace-root="},
      {"daemon", "--poll-interval-ms="},
      {"daemon", "--printer-tcp-port="},
      {"daemon", "--printer-mode="},
      {"frobnicate"},
      {"daemon", "--no-such-option", "x"},
      {"doctor", "--device-id", "x"},  // an option of the other subcommand
      {"daemon", "extra-positional"},
  };
  for (const auto& args : cases) {
    auto r = parse_with(kRequired, args);
    EXPECT_EQ(status_of(r), 2) << args.back();
    // EXPECT_EQ does not stop the loop, and std::get would throw on a result that parsed, so the
    // message is read only after the status is confirmed.
    if (status_of(r) == 2) {
      EXPECT_FALSE(std::get<ParseExit>(r).err.empty());
    }
  }
  // Required options missing from both the command line and the environment.
  const std::map<std::string, std::string> only_device = {{"DEVICE_ID", "d"}};
  // One required value is missing in each check: first the token, then the device, with the token
  // given as an option.
  EXPECT_EQ(status_of(parse_with(only_device, {"daemon"})), 2);
  EXPECT_EQ(status_of(parse_with({}, {"daemon", "--bootstrap-token", "t"})), 2);
}

TEST(Cli, DoctorTakesTheHealthFileFromItsVariable) {
  // No device or token is set: `doctor` must parse without the values `daemon` requires.
  auto r = parse_with({{"HEALTH_FILE", "/srv/state/h.json"}}, {"doctor", "--print-only"});
  ASSERT_EQ(status_of(r), -1);
  const auto d = std::get<DoctorOptions>(std::get<Cli>(r).command);
  EXPECT_EQ(d.health_file, std::filesystem::path("/srv/state/h.json"));
  EXPECT_TRUE(d.print_only);

  // Without variable or option the path stays nullopt; it does not become an empty path.
  const auto plain = std::get<DoctorOptions>(std::get<Cli>(parse_with({}, {"doctor"})).command);
  EXPECT_EQ(plain.health_file, std::nullopt);
  EXPECT_FALSE(plain.print_only);
}

TEST(Numbers, StrictDecimal) {
  EXPECT_EQ(parse_decimal_u64("0"), 0u);
  EXPECT_EQ(parse_decimal_u64("+7"), 7u);
  EXPECT_EQ(parse_decimal_u64("010"), 10u);  // decimal, not octal
  // The last text is a digit outside ASCII. "-0" is refused here although parse_port takes it
  // below, since parse_port removes the sign first.
  for (const char* bad : {"", "+", "++1", "-0", "1 ", "1_000", "٣"}) EXPECT_EQ(parse_decimal_u64(bad), std::nullopt) << bad;
  EXPECT_EQ(parse_port("-0"), 0);
  EXPECT_EQ(parse_port("65535"), 65535);
  // One sign is removed; the "-1" left over is then refused as a decimal.
  EXPECT_EQ(parse_port("+-1"), std::nullopt);
}

}  // namespace
}  // namespace vesk::cli
