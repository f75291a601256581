#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vesk::http
