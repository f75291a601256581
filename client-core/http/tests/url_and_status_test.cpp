#include <gtest/gtest.h>

#include <string>

#include "client-core/http/status.h"
#include "client-core/http/url.h"

namespace vesk::http {
namespace {

TEST(PathSegment, OrdinaryIdsStayAndEverythingElseIsEncoded) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"dev-01_A.b~c", "dev-01_A.b~c"},
      {"3f2c9a6e-5b1d-4c1e-9f00-0123456789ab", "3f2c9a6e-5b1d-4c1e-9f00-0123456789ab"},
      {"../x", "..%2Fx"},
      {"a?b", "a%3Fb"},
      {"a/b", "a%2Fb"},
      {"50%", "50%25"},
      {"a#b c", "a%23b%20c"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"\xc3\xa8", "%C3%A8"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
  EXPECT_EQ(encode_query_value("a b&c=d"), "a%20b%26c%3Dd");
  EXPECT_EQ(encode_query_value(".."), "..");
}

TEST(RedactUrl, UserInformationIsHidden) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:pw@gw.example/x?y=1", "https://***@gw.example/x?y=1"},
      {"http://token@127.0.0.1:8080", "http://***@127.0.0.1:8080"},
      {"https://user:secret@gw.example.com:8443/x?y=1", "https://***@gw.example.com:8443/x?y=1"},
      {"https://token@gw.example.com", "https://***@gw.example.com"},
      {"weird://us er:pw@host/p", "weird://***@host/p"},
      {"http://a:b@c@host/p", "http://***@host/p"},
      {"https://gw.example/path@notuser", "https://gw.example/path@notuser"},
      {"https://gw.example", "https://gw.example"},
      {"not a url", "not a url"},
      // The library guesses a scheme or accepts one or three slashes; the
      // credentials it would send are hidden all the same.
      {"agent:hunter2@127.0.0.1:1/x", "***@127.0.0.1:1/x"},
      {"http:/agent:hunter2@host/x", "http:/***@host/x"},
      {"http:///agent:hunter2@host/x", "http:///***@host/x"},
      {"http:agent:hunter2@host/x", "***@host/x"},
      {"agent:hunter2@host", "***@host"},
      {"HTTPS://agent:hunter2@host?q=a@b", "HTTPS://***@host?q=a@b"},
      {"http://gw.example?mail=a@b", "http://gw.example?mail=a@b"},
      // Unreadable text loses everything up to its last "@".
      {"http://agent:hunter2@host:99999/x", "http://***@host:99999/x"},
      {"http://agent:pass/word@host/x", "http://***@host/x"},
      {" http://agent:hunter2@host/x", "***@host/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

TEST(TrimTrailingSlashes, RemovesEveryTrailingSlash) {
  EXPECT_EQ(trim_trailing_slashes("http://gw///"), "http://gw");
  EXPECT_EQ(trim_trailing_slashes("http://gw/api"), "http://gw/api");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
}

TEST(StatusLine, StandardPhraseOrUnknownMarker) {
  EXPECT_EQ(status_line(409), "409 Conflict");
  EXPECT_EQ(status_line(503), "503 Service Unavailable");
  EXPECT_EQ(status_line(429), "429 Too Many Requests");
  EXPECT_EQ(status_line(599), "599 <unknown status code>");
  EXPECT_EQ(status_line(0), "0 <unknown status code>");
}

TEST(ParsedUrl, PartsReadAndChanged) {
  auto url = ParsedUrl::parse("https://User:pw@GW.example:443/api/v1?x=1#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->part(UrlPart::Scheme), "https");
  EXPECT_EQ(url->part(UrlPart::Host), "GW.example");  // the case of a name is kept
  EXPECT_EQ(url->part(UrlPart::Port), "443");
  EXPECT_TRUE(url->has(UrlPart::Password));
  EXPECT_FALSE(url->has(UrlPart::Options));
  EXPECT_EQ(url->part(UrlPart::Options), std::nullopt);

  ASSERT_TRUE(url->set(UrlPart::Host, "gw.example"));
  ASSERT_TRUE(url->set(UrlPart::Query, std::nullopt));
  ASSERT_TRUE(url->set(UrlPart::Fragment, std::nullopt));
  ASSERT_TRUE(url->set(UrlPart::Path, ""));
  EXPECT_EQ(url->text(/*omit_default_port=*/true), "https://User:pw@gw.example/");
  EXPECT_EQ(url->text(), "https://User:pw@gw.example:443/");

  // How a text is read decides whether it is a URL at all.
  EXPECT_FALSE(ParsedUrl::parse("gw.example/x").has_value());
  EXPECT_EQ(ParsedUrl::parse("gw.example/x", {.guess_scheme = true})->part(UrlPart::Scheme), "http");
  EXPECT_FALSE(ParsedUrl::parse("nosuchscheme://gw.example/").has_value());
  EXPECT_TRUE(ParsedUrl::parse("nosuchscheme://gw.example/", {.any_scheme = true}).has_value());
  EXPECT_EQ(ParsedUrl::parse("http://127.1/")->part(UrlPart::Host), "127.0.0.1");
  EXPECT_FALSE(ParsedUrl::parse(std::string("http://a/\0http://b/", 19)).has_value());
}

TEST(RedeemResponseUrl, OnlyAbsoluteWebAddresses) {
  struct Row {
    std::string url;
    bool valid;
  };
  const Row rows[] = {
      {"https://files.example/obj?sig=a%2Fb&x=1", true},
      {"http://127.0.0.1:9000/bucket/key", true},
      {"http://[::1]:8080/x", true},
      {"HTTPS://Files.Example/obj", true},
      {"file:///etc/passwd", false},
      {"file://localhost/c:/windows/win.ini", false},
      {"ftp://files.example/obj", false},
      {"gopher://files.example/obj", false},
      {"ws://files.example/obj", false},
      {"javascript:alert(1)", false},
      {"/relative/path", false},
      {"files.example/obj", false},
      {"https://", false},
      {"", false},
      {"not a url", false},
      {"https://exa mple.com/x", false},
      {std::string("https://files.example/ok\0file:///etc/passwd", 44), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_valid_download_url(row.url), row.valid) << row.url;
  }
}

TEST(BaseUrlProblem, WebAddressesWithoutUserInformation) {
  struct Row {
    std::string url;
    std::optional<std::string_view> problem;
  };
  const Row rows[] = {
      {"https://kernel.example", std::nullopt},
      {"http://127.0.0.1:3002/base", std::nullopt},
      {"https://user:secret@kernel.example", "contains credentials"},
      {"https://user@kernel.example", "contains credentials"},
      {"https://:pw@kernel.example", "contains credentials"},
      {"ftp://kernel.example", "not an http(s) URL"},
      {"kernel.example", "not an http(s) URL"},
      {"", "not an http(s) URL"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(base_url_problem(row.url), row.problem) << row.url;
  }
}

}  // namespace
}  // namespace vesk::http
