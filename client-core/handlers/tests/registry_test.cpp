/*
 * Checks how the registry owns and finds handlers, using a handler that answers with a number and
 * counts its destruction. Running the handler found and reading that number back shows which
 * object a lookup returned.
 */
#include "client-core/handlers/registry.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/run_async.h"

namespace vesk::handlers {
namespace {

using command::DeviceCommandKind;

// Answers with its own tag; counts its destruction.
class TagHandler final : public CommandHandler {
 public:
  explicit TagHandler(int tag, int* destroyed = nullptr) : tag_(tag), destroyed_(destroyed) {}
  // The counter is optional; when given, it must outlive the handler, which writes to it here.
  ~TagHandler() override {
    if (destroyed_) ++*destroyed_;
  }
  boost::asio::awaitable<HandlerOutput> handle(const command::DeviceCommand& cmd, Dispatch) override {
    co_return Completed{json::Value(json::Object{{"tag", tag_}, {"id", cmd.id}})};
  }

 private:
  int tag_;
  int* destroyed_;
};

// Needs a non-null handler and a tag that is not negative, since it is read back as unsigned. The
// command lives on this stack until run_async returns, as handle() may refer to it throughout.
int tag_of(CommandHandler* h) {
  command::DeviceCommand cmd;
  cmd.id = "c";
  auto out = testing::run_async(h->handle(cmd, {}));
  return static_cast<int>(std::get<Completed>(out).result.find("tag")->as_uint());
}

TEST(HandlerRegistry, SecondRegistrationReplacesAndDestroysTheFirst) {
  HandlerRegistry registry;
  int first_destroyed = 0;
  register_handler(registry, DeviceCommandKind::PrintZpl, std::make_unique<TagHandler>(1, &first_destroyed));
  // This one has no counter, so a count of 1 can come only from the first handler.
  register_handler(registry, DeviceCommandKind::PrintZpl, std::make_unique<TagHandler>(2));
  EXPECT_EQ(first_destroyed, 1);
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(tag_of(lookup_handler(registry, DeviceCommandKind::PrintZpl)), 2);
}

TEST(HandlerRegistry, UnregisteredKindsHaveNoHandler) {
  HandlerRegistry registry;
  register_handler(registry, DeviceCommandKind::PrintEscpos, std::make_unique<TagHandler>(0));
  for (auto kind : {DeviceCommandKind::FileSync, DeviceCommandKind::ConfigReload, DeviceCommandKind::PosPaymentIntent,
                    DeviceCommandKind::PosPaymentRefund, DeviceCommandKind::PosPaymentCancel}) {
    EXPECT_EQ(lookup_handler(registry, kind), nullptr) << command::wire_name(kind);
  }
  EXPECT_EQ(no_handler_message(DeviceCommandKind::FileSync), "no handler registered for kind file.sync");
  EXPECT_EQ(no_handler_message(DeviceCommandKind::PosPaymentIntent),
            "no handler registered for kind pos.payment.intent");
}

TEST(HandlerRegistry, EveryKindFindsItsOwnHandler) {
  HandlerRegistry registry;
  for (auto kind : command::all_command_kinds()) {
    // The tag is the kind's own number, so a handler stored under the wrong kind would answer with
    // a different one.
    register_handler(registry, kind, std::make_unique<TagHandler>(static_cast<int>(kind)));
  }
  EXPECT_EQ(registry.size(), command::kCommandKindCount);
  for (auto kind : command::all_command_kinds()) {
    EXPECT_EQ(tag_of(lookup_handler(registry, kind)), static_cast<int>(kind)) << command::wire_name(kind);
  }
}

TEST(HandlerRegistry, DestroyingTheRegistryDestroysEveryHandler) {
  // Declared outside the block because the handlers increment it while the block is being left.
  int destroyed = 0;
  {
    HandlerRegistry registry;
    register_handler(registry, DeviceCommandKind::AgentRestart, std::make_unique<TagHandler>(1, &destroyed));
    register_handler(registry, DeviceCommandKind::AgentUpdate, std::make_unique<TagHandler>(2, &destroyed));
    HandlerRegistry moved = std::move(registry);  // as into the client runtime
    EXPECT_NE(lookup_handler(moved, DeviceCommandKind::AgentUpdate), nullptr);
    // Moving hands the handlers over without destroying them.
    EXPECT_EQ(destroyed, 0);
  }
  // Two handlers, two counts: each was destroyed once, despite the move.
  EXPECT_EQ(destroyed, 2);
}

}  // namespace
}  // namespace vesk::handlers
