/*
 * Checks the messages the agent sends to a module in both directions: each one is written to text
 * and compared byte for byte with a fixed line, then that text is read back and must equal the
 * message it came from. Hand-written lines then cover what the writer would not produce, such as a
 * tag in last place, an unknown key and lines that must be refused.
 */
#include "client-core/module-protocol/host_to_module.h"

#include <gtest/gtest.h>

#include <string>

#include "json/core/reader.h"

namespace vesk::module_protocol {
namespace {

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

TEST(HostToModule, EachMessageHasOneExactLine) {
  struct Case {
    const char* name;
    HostToModule message;
    const char* line;
  };
  // An absent optional field leaves no key at all, while a null config or payload is written as
  // null. Config keys given as b, a come out as a, b. The deadline 18446744073709551615 is the
  // largest u64, so it would not survive a trip through a double.
  const Case cases[] = {
      {"start without configuration", HostStart{nullptr}, R"({"type":"start","config":null})"},
      {"start with configuration", HostStart{parsed(R"({"b":1,"a":[true,"x"]})")},
       R"({"type":"start","config":{"a":[true,"x"],"b":1}})"},
      {"stop", HostStop{"no_longer_desired"}, R"({"type":"stop","reason":"no_longer_desired"})"},
      {"stop with a line feed in the reason", HostStop{"a\nb"}, R"({"type":"stop","reason":"a\nb"})"},
      {"command with every field",
       HostCommand{"c-1", "data.mutate", "project:acme:orders.create",
                   module_manifest::ModuleRef::platform("scale"), parsed(R"({"n":1})"), 1700000000000},
       R"({"type":"command","id":"c-1","kind":"data.mutate","operation_ref":"project:acme:orders.create",)"
       R"("capability":"vesk:scale","payload":{"n":1},"deadline_unix_ms":1700000000000})"},
      {"command without the optional fields",
       HostCommand{"c-2", "data.query", std::nullopt, std::nullopt, nullptr, 18446744073709551615u},
       R"({"type":"command","id":"c-2","kind":"data.query","payload":null,"deadline_unix_ms":18446744073709551615})"},
      {"health check", HostHealthCheck{}, R"({"type":"health_check"})"},
  };
  for (const Case& c : cases) {
    const std::string line = write_host_to_module_text(c.message);
    EXPECT_EQ(line, c.line) << c.name;
    auto back = read_host_to_module(line);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().message();
    EXPECT_EQ(*back, c.message) << c.name;
  }
}

TEST(HostToModule, ReadingTakesTheTagAnywhereAndRefusesWhatIsMissing) {
  auto stop = read_host_to_module(R"({"reason":"version_change","extra":1,"type":"stop"})");
  ASSERT_TRUE(stop.ok()) << stop.error().message();
  EXPECT_EQ(std::get<HostStop>(*stop).reason, "version_change");

  // In order: a command without its deadline, a tag that names no message, a stop without its
  // reason, and an array instead of an object.
  for (const char* bad : {R"({"type":"command","id":"c","kind":"k","payload":{}})", R"({"type":"reboot"})",
                          R"({"type":"stop"})", R"(["stop","x"])"}) {
    EXPECT_FALSE(read_host_to_module(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace vesk::module_protocol
