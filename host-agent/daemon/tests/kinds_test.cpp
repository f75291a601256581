// The advertised kinds, the fiscal guard and the registration: what the
// agent promises the gateway must be exactly what it can serve.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "base/runtime/blocking_pool.h"
#include "base/runtime/sleep.h"
#include "client-core/handlers/registry.h"
#include "host-agent/daemon/kinds.h"
#include "host-agent/daemon/registration.h"
#include "host-agent/daemon/start_state.h"

namespace vesk::daemon {
namespace {

using K = command::DeviceCommandKind;
using print::PrinterLanguage;

// Sets only the language and the kinds claimed by modules; whatever else AdvertisedInputs holds
// keeps its default, so the lists expected below are those of a default agent.
AdvertisedInputs inputs(PrinterLanguage language, std::vector<K> module_kinds = {}) {
  AdvertisedInputs in;
  in.language = language;
  in.module_kinds = std::move(module_kinds);
  return in;
}

// Turns kinds into their wire names, so that the expectations pin the strings the gateway sees and
// a mismatch prints readable text instead of enum values.
std::vector<std::string> names(const std::vector<K>& kinds) {
  std::vector<std::string> out;
  for (K k : kinds) out.emplace_back(command::wire_name(k));
  return out;
}

// The vectors are compared whole, so order counts as much as content: a new kind has to be added
// at its exact place in each list here. The two languages differ in one entry only, the print
// kind, which sits just before agent.update in both.
TEST(SupportedKinds, FollowTheFixedOrderForWhatThisBuildServes) {
  EXPECT_EQ(names(supported_kinds(inputs(PrinterLanguage::Escpos))),
            (std::vector<std::string>{"file.deliver", "file.remove", "file.mkdir", "devlight.workspace.deliver",
                                      "devlight.workspace.align",
                                      "agent.fetch-logs", "agent.restart", "agent.inspect.system-info",
                                      "agent.inspect.exec", "agent.inspect.fs-read", "agent.inspect.fs-write",
                                      "agent.inspect.network-probe", "remote.session.invite", "operator.session.set", "module.reconcile",
                                      "llm.model.list", "llm.model.install", "llm.model.serve", "llm.model.unserve",
                                      "llm.model.infer",
                                      "print.escpos", "agent.update"}));
  EXPECT_EQ(names(supported_kinds(inputs(PrinterLanguage::Zpl))),
            (std::vector<std::string>{"file.deliver", "file.remove", "file.mkdir", "devlight.workspace.deliver",
                                      "devlight.workspace.align",
                                      "agent.fetch-logs", "agent.restart", "agent.inspect.system-info",
                                      "agent.inspect.exec", "agent.inspect.fs-read", "agent.inspect.fs-write",
                                      "agent.inspect.network-probe", "remote.session.invite", "operator.session.set", "module.reconcile",
                                      "llm.model.list", "llm.model.install", "llm.model.serve", "llm.model.unserve",
                                      "llm.model.infer",
                                      "print.zpl", "agent.update"}));
}

TEST(SupportedKinds, InspectCapabilitiesOnlyForAdvertisedInspectionKinds) {
  EXPECT_EQ(names(inspect_capabilities(supported_kinds(inputs(PrinterLanguage::Escpos)))),
            (std::vector<std::string>{"agent.inspect.system-info", "agent.inspect.exec", "agent.inspect.fs-read",
                                      "agent.inspect.fs-write", "agent.inspect.network-probe"}));
  // Given out of order and mixed with a print kind on purpose: the result drops print.escpos, puts
  // system-info and exec ahead of network-probe, and does not add the fs-read and fs-write kinds
  // that the input lacks.
  const std::vector<K> all = {K::AgentInspectNetworkProbe, K::PrintEscpos, K::AgentInspectExec,
                              K::AgentInspectSystemInfo};
  EXPECT_EQ(names(inspect_capabilities(all)),
            (std::vector<std::string>{"agent.inspect.system-info", "agent.inspect.exec", "agent.inspect.network-probe"}));
}

TEST(SupportedKinds, ModuleKindsComeLastOnceAndOnlyWhenServed) {
  const std::vector<std::string> claimed = {"print.escpos", "not.a.kind", "file.mkdir", "data.query",
                                            "print.zpl"};
  // The first step only translates names: the unknown "not.a.kind" falls out, while the rest keep
  // the order claimed, print.zpl included. Leaving out what cannot be served or is listed already
  // is left to supported_kinds, so of these four only data.query is appended to the built-in list.
  const auto kinds = module_command_kinds(claimed);
  EXPECT_EQ(names(kinds),
            (std::vector<std::string>{"print.escpos", "file.mkdir", "data.query", "print.zpl"}));
  // The print kind of the other language has no handler: it is not
  // promised. The data operations come in the modules' order.
  EXPECT_EQ(names(supported_kinds(inputs(PrinterLanguage::Escpos, kinds))),
            (std::vector<std::string>{"file.deliver", "file.remove", "file.mkdir", "devlight.workspace.deliver",
                                      "devlight.workspace.align",
                                      "agent.fetch-logs", "agent.restart", "agent.inspect.system-info",
                                      "agent.inspect.exec", "agent.inspect.fs-read", "agent.inspect.fs-write",
                                      "agent.inspect.network-probe", "remote.session.invite", "operator.session.set", "module.reconcile",
                                      "llm.model.list", "llm.model.install", "llm.model.serve", "llm.model.unserve",
                                      "llm.model.infer",
                                      "print.escpos", "agent.update", "data.query"}));
  // data.mutate is claimed twice but advertised once, at its first position. It therefore precedes
  // data.query here, which shows that the modules' order decides and not a fixed one.
  const std::vector<std::string> both = {"data.mutate", "data.query", "data.mutate"};
  EXPECT_EQ(names(supported_kinds(inputs(PrinterLanguage::Zpl, module_command_kinds(both)))),
            (std::vector<std::string>{"file.deliver", "file.remove", "file.mkdir", "devlight.workspace.deliver",
                                      "devlight.workspace.align",
                                      "agent.fetch-logs", "agent.restart", "agent.inspect.system-info",
                                      "agent.inspect.exec", "agent.inspect.fs-read", "agent.inspect.fs-write",
                                      "agent.inspect.network-probe", "remote.session.invite", "operator.session.set", "module.reconcile",
                                      "llm.model.list", "llm.model.install", "llm.model.serve", "llm.model.unserve",
                                      "llm.model.infer",
                                      "print.zpl", "agent.update", "data.mutate", "data.query"}));
}

// supported_kinds lets the claim through, and check_fiscal_guard then refuses the finished list.
// The guard must thus run on the list with the modules' kinds already in it; run on the built-in
// kinds alone it would find nothing to refuse.
TEST(FiscalGuard, AModuleClaimingTheFiscalKindStopsTheStart) {
  const std::vector<std::string> claimed = {"fiscal.rt.emit"};
  const auto kinds = supported_kinds(inputs(PrinterLanguage::Escpos, module_command_kinds(claimed)));
  EXPECT_EQ(names(kinds).back(), "fiscal.rt.emit");
  auto guarded = check_fiscal_guard(kinds);
  ASSERT_FALSE(guarded.ok());
  EXPECT_EQ(guarded.error().message(), "refusing to start: fiscal.rt.emit must never be advertised in supported_kinds");
  // The counterpart: with default inputs and no module claims the guard lets the start go on.
  EXPECT_TRUE(check_fiscal_guard(supported_kinds({})).ok());
}

// Stands in for a printer where registration needs to own a transport but the test sends nothing
// to a device. Its send completes at once with a default SendOutcome and ignores both arguments.
class NullTransport final : public printer_transport::PrinterTransport {
 public:
  boost::asio::awaitable<Result<printer_transport::SendOutcome>> send(std::span<const std::uint8_t>,
                                                                      std::string_view) override {
    co_return printer_transport::SendOutcome{};
  }
  std::string describe() const override { return "null"; }
};

// Ties two separately built lists together, for each language: the kinds advertised to the gateway
// and the handlers in the registry. A kind advertised without a handler could not be served, and
// one handled but not advertised would go unnoticed without this test.
TEST(Registration, EveryAdvertisedKindHasAHandlerAndTheUnclaimedOnesAreRegisteredUnadvertised) {
  for (PrinterLanguage language : {PrinterLanguage::Escpos, PrinterLanguage::Zpl}) {
    runtime::BlockingPool pool(1);
    FakeClock clock;
    runtime::FakeSleeper sleeper(clock);
    boost::asio::io_context io;  // never run
    // The pool, clock, io context and sleeper go in as plain pointers, so they are declared before
    // the inputs and outlive them.
    RegistrationInputs in{.device_id = "dev-1",
                          .kernel_base_url = "http://127.0.0.1:3002",
                          .health_file = "/state/health.json",
                          .agent_log = "/state/logs/agent.log",
                          .language = language,
                          .zpl_layout = {},
                          .printer = std::make_unique<NullTransport>(),
                          .clock = &clock,
                          .blocking = &pool,
                          .io = &io,
                          .sleeper = &sleeper,
                          .agentic = std::nullopt,
                          .home = std::nullopt,
                          .protected_dirs = std::nullopt};
    // This has to come before register_handlers: it reads `in` while the inputs are still whole,
    // and the next call moves them away together with the printer they own.
    auto start = make_shared_start(in);
    ASSERT_TRUE(start.ok());
    auto reg = register_handlers(std::move(in), *start);
    ASSERT_TRUE(reg.ok());
    const auto advertised = supported_kinds(inputs(language));
    std::size_t handled = 0;
    for (K kind : command::all_command_kinds()) {
      const bool registered = handlers::lookup_handler(reg->registry, kind) != nullptr;
      // These two kinds are advertised, yet the check does not ask for a registry entry for them;
      // every other kind outside the branch below needs one to be listed.
      const bool builtin = kind == K::OperatorSessionSet || kind == K::ModuleReconcile;
      const bool listed = std::find(advertised.begin(), advertised.end(), kind) != advertised.end();
      if (registered) ++handled;
      if (kind == K::FiscalRtEmit || kind == K::DataQuery || kind == K::DataMutate) {
        // Registered always; the data operations are advertised only when a
        // module claims them, the fiscal kind never.
        EXPECT_TRUE(registered) << command::wire_name(kind);
        EXPECT_FALSE(listed) << command::wire_name(kind);
      } else {
        // Works in both directions. With Escpos, print.escpos must be listed and registered, while
        // print.zpl must be neither, since a handler for it would make the two sides differ.
        EXPECT_EQ(listed, registered || builtin) << command::wire_name(kind);
      }
    }
    // Equal counts mean the registry holds no entry beyond the kinds all_command_kinds lists,
    // which the loop alone would not reveal.
    EXPECT_EQ(handled, reg->registry.size());
    ASSERT_NE(reg->inspection_policy, nullptr);
    ASSERT_NE(reg->shared.session, nullptr);
    // Joined while the registration, the clock and the sleeper still exist, as they are destroyed
    // only at the end of this round of the loop.
    pool.join();
  }
}

TEST(AddressCheck, TrailingSlashesSchemesAndCredentials) {
  struct Case {
    std::string text;
    AddressRole role;
    std::string result;  // the kept address, or the error text
  };
  const Case cases[] = {
      {"https://kernel.example///", AddressRole::Kernel, "https://kernel.example"},
      {"http://127.0.0.1:3002/api/", AddressRole::Kernel, "http://127.0.0.1:3002/api"},
      {"http://user@kernel.example", AddressRole::Kernel, "KERNEL_BASE_URL must not contain credentials"},
      {"http://user:pw@kernel.example/", AddressRole::Kernel, "KERNEL_BASE_URL must not contain credentials"},
      {"http://:pw@kernel.example", AddressRole::Kernel, "KERNEL_BASE_URL must not contain credentials"},
      {"ftp://kernel.example", AddressRole::Kernel, "KERNEL_BASE_URL must use http or https"},
      {"http://user:pw@gw.example", AddressRole::Gateway, "http://user:pw@gw.example"},
      {"ws://gw.example", AddressRole::Gateway, "DROVANE_GATEWAY_URL must use http or https"},
      {"not a url", AddressRole::Kernel, "KERNEL_BASE_URL is not a valid absolute URL: not a url"},
  };
  for (const Case& c : cases) {
    auto checked = checked_base_url(c.text, c.role);
    // One comparison covers both outcomes: an address accepted by mistake is compared with the
    // expected error text and fails, and so does an unexpected error.
    EXPECT_EQ(checked.ok() ? *checked : checked.error().message(), c.result) << c.text;
  }
}

// Each case has one unusable address beside a good one, and the failure must already come from
// make_shared_start, before any handler is registered.
TEST(Registration, AnUnusableKernelOrGatewayAddressEndsIt) {
  const struct {
    const char* kernel;
    const char* gateway;
    const char* error;
  } cases[] = {
      {"http://u:p@127.0.0.1:3002", "http://127.0.0.1:3010", "KERNEL_BASE_URL must not contain credentials"},
      {"http://127.0.0.1:3002", "ftp://127.0.0.1:3010", "DROVANE_GATEWAY_URL must use http or https"},
      {"http://127.0.0.1:3002", "http://u:secret@[::1", "DROVANE_GATEWAY_URL is not a valid absolute URL: "},
  };
  for (const auto& c : cases) {
    runtime::BlockingPool pool(1);
    FakeClock clock;
    runtime::FakeSleeper sleeper(clock);
    boost::asio::io_context io;
    auto reg = make_shared_start({.device_id = "dev-1",
                                  .kernel_base_url = c.kernel,
                                  .gateway_url = c.gateway,
                                  .health_file = "/state/health.json",
                                  .agent_log = "/state/logs/agent.log",
                                  .language = PrinterLanguage::Escpos,
                                  .zpl_layout = {},
                                  .printer = std::make_unique<NullTransport>(),
                                  .clock = &clock,
                                  .blocking = &pool,
                                  .io = &io,
                                  .sleeper = &sleeper,
                                  .agentic = std::nullopt,
                                  .home = std::nullopt,
                                  .protected_dirs = std::nullopt});
    ASSERT_FALSE(reg.ok()) << c.gateway;
    EXPECT_EQ(reg.error().message().rfind(c.error, 0), 0u) << reg.error().message();
    EXPECT_EQ(reg.error().message().find("secret"), std::string::npos) << reg.error().message();
    pool.join();
  }
}

TEST(Registration, ProvenanceSitsBesideTheHealthFile) {
  // The root folder can be opened without any setup, and it is also the edge case for joining
  // paths: the result must be "/provenance" and not "//provenance".
  auto health_folder = platform::fs::HeldFolder::open_by_name("/");
  ASSERT_TRUE(health_folder.ok());
  EXPECT_EQ(provenance_dir(*health_folder).path(), "/provenance");
}

}  // namespace
}  // namespace vesk::daemon
