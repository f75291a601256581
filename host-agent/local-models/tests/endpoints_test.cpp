// Where the local model servers are found, and the rule that keeps Ollama
// work on this machine.
#include "host-agent/local-models/endpoints.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/temp_dir.h"

namespace vesk::local_models {
namespace {

using vesk::testing::ScopedEnv;

std::string refusal(const std::string& host) {
  return "OLLAMA_HOST nomina un host non-loopback (" + host +
         "): rifiutato \xE2\x80\x94 un demone remoto non puo' servire lavoro `local_only`";
}

std::string unreadable(const std::string& host) {
  return "OLLAMA_HOST non e' un indirizzo leggibile (" + host + "): rifiutato";
}

TEST(OllamaBaseUrl, LoopbackAddressesAreKeptAsWrittenOthersRefused) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;  // the base address, or the refusal text
    bool refused = false;
  } cases[] = {
      {std::nullopt, "http://127.0.0.1:11434"},
      {"", "http://127.0.0.1:11434"},
      {" \t ", "http://127.0.0.1:11434"},
      {"11434", "http://127.0.0.1:11434"},
      // Digits alone are a port, never refused, not even out of range.
      {"99999", "http://127.0.0.1:99999"},
      {"localhost:11434", "http://localhost:11434"},
      // Kept as written: case, trailing slash and all.
      {" http://LOCALHOST:11434/ ", "http://LOCALHOST:11434/"},
      {"127.1.2.3:8080", "http://127.1.2.3:8080"},
      {"[::1]:11434", "http://[::1]:11434"},
      {"http://[0:0:0:0:0:0:0:1]:11434", "http://[0:0:0:0:0:0:0:1]:11434"},
      {"user@localhost:11434", "http://user@localhost:11434"},
      {"https://localhost", "https://localhost"},
      {"0.0.0.0:11434", refusal("0.0.0.0"), true},
      {"192.168.1.10", refusal("192.168.1.10"), true},
      {"myhost", refusal("myhost"), true},
      // Leading zeros are no IPv4 address.
      {"127.000.000.001", refusal("127.000.000.001"), true},
      {"[::ffff:127.0.0.1]:11434", refusal("::ffff:127.0.0.1"), true},
      // Without brackets the last colon splits: the host is a lone colon.
      {"::1", refusal(":"), true},
      // The scheme test is case-sensitive: http://HTTP://localhost, host HTTP.
      {"HTTP://localhost", refusal("HTTP"), true},
      {"localhost:abc", refusal("localhost:abc"), true},
      {"http://evil.example:11434/x@localhost", refusal("evil.example"), true},
      // The HTTP library ends the authority at "?" and "#" as well: the
      // host it connects to is the one named, not the loopback after "@".
      {"http://192.0.2.2#@127.0.0.1:11500", refusal("192.0.2.2"), true},
      {"http://192.0.2.2:11434?@localhost", refusal("192.0.2.2"), true},
      {"192.0.2.2:11434#@[::1]", refusal("192.0.2.2"), true},
      // An address the library cannot read (a port out of range) is refused
      // as such, not as a host elsewhere.
      {"localhost:99999", unreadable("localhost"), true},
      {"127.0.0.1:99999", unreadable("127.0.0.1"), true},
      {"http://user:secret@127.0.0.1:70000", unreadable("127.0.0.1"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    Result<std::string> base = ollama_base_url_from(c.value);
    if (c.refused) {
      ASSERT_FALSE(base.ok()) << *base;
      EXPECT_TRUE(base.error().is(LocalModelsErrc::Refused));
      EXPECT_EQ(base.error().message(), c.expected);
    } else {
      ASSERT_TRUE(base.ok()) << base.error().message();
      EXPECT_EQ(*base, c.expected);
    }
  }
}

TEST(OllamaBaseUrl, ReadsTheEnvironmentAtEveryCall) {
  {
    ScopedEnv unset("OLLAMA_HOST", std::nullopt);
    EXPECT_EQ(*ollama_base_url(), "http://127.0.0.1:11434");
    EXPECT_EQ(ollama_port(), 11434);
  }
  {
    ScopedEnv set("OLLAMA_HOST", "127.0.0.1:11500");
    EXPECT_EQ(*ollama_base_url(), "http://127.0.0.1:11500");
    EXPECT_EQ(ollama_port(), 11500);
  }
  ScopedEnv remote("OLLAMA_HOST", "10.0.0.2");
  EXPECT_FALSE(ollama_base_url().ok());
}

TEST(MlxBaseUrl, TrimmedWithoutTrailingSlashesElseTheDefault) {
  EXPECT_EQ(mlx_base_url_from(std::nullopt), "http://127.0.0.1:8106");
  EXPECT_EQ(mlx_base_url_from(" http://10.0.0.5:8106/// "), "http://10.0.0.5:8106");
  EXPECT_EQ(mlx_base_url_from("/"), "http://127.0.0.1:8106");
  EXPECT_EQ(mlx_base_url_from("  "), "http://127.0.0.1:8106");
  EXPECT_EQ(mlx_base_url_from("host:9000"), "host:9000");
  ScopedEnv set("VESK_MLX_VLM_BASE_URL", "http://127.0.0.1:9000/");
  EXPECT_EQ(mlx_base_url(), "http://127.0.0.1:9000");
}

TEST(BaseUrlPort, DecimalAfterTheLastColonOfTheAuthority) {
  struct Case {
    const char* address;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"http://127.0.0.1:8106", 8106}, {"http://h:+80", 80},         {"8106", 8106},
      {"http://h:80/a:90", 80},        {"http://localhost", std::nullopt}, {"http://h:", std::nullopt},
      {"http://[::1]", std::nullopt},  {"http://h:70000", std::nullopt},  {"http://h:65535", 65535},
      {"http://h:+", std::nullopt},    {"http://h:-1", std::nullopt},     {"http://h:8a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(base_url_port(c.address), c.port);
  }
}

TEST(OllamaPort, FromTheVariableItselfElse11434) {
  EXPECT_EQ(ollama_port_from(std::nullopt), 11434);
  EXPECT_EQ(ollama_port_from("  "), 11434);
  EXPECT_EQ(ollama_port_from("localhost"), 11434);
  EXPECT_EQ(ollama_port_from("127.0.0.1:11500"), 11500);
  EXPECT_EQ(ollama_port_from(" 11600 "), 11600);
  EXPECT_EQ(ollama_port_from("http://localhost:11700/"), 11700);
}

}  // namespace
}  // namespace vesk::local_models
