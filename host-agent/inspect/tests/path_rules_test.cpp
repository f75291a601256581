/*
 * Pins the path rules and the refusal codes with tables of literal cases. Expected values are the
 * public code strings and the roots exactly as the policy spells them, so a renamed code or a
 * normalised root shows up as a failure. The paths are plain text and no file is opened, which
 * lets drive-letter and Unix forms run side by side on one host.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host-agent/inspect/path_rules.h"
#include "tests/support/log_capture.h"

namespace vesk::inspect {
namespace {

using Strings = std::vector<std::string>;

// Folds the verdict into one string, so that a table row can expect either a code or "accepted".
std::string shape(std::string_view path) {
  auto verdict = path_shape(path);
  return verdict ? std::string(path_class_code(*verdict)) : "accepted";
}

TEST(InspectPathShape, ClassesInOrder) {
  struct Case {
    std::string_view path;
    std::string_view code;
  };
  // Rows near a boundary fix the order of the checks: "\\?" is a network root while "\\?\C:\x" is
  // a special namespace. "/s/nul.txt" shows that device names are refused without a drive too, and
  // "C:\a\\b" that an empty component is skipped rather than refused.
  const Case cases[] = {
      {"", "path-empty"},
      {"logs\\a.txt", "path-not-absolute"},
      {"srv/logs", "path-not-absolute"},
      {"C:", "path-drive-relative"},
      {"C:logs", "path-drive-relative"},
      {"\\\\server\\share", "path-network-root"},
      {"//server/share", "path-network-root"},
      {"\\\\?\\C:\\x", "path-special-namespace"},
      {"\\\\.\\pipe\\x", "path-special-namespace"},
      {"\\\\?", "path-network-root"},  // too short for the namespace prefix
      {"C:\\a\\..\\b", "path-traversal"},
      {"/srv/../etc", "path-traversal"},
      {"C:\\a\\.\\b", "path-not-canonical"},
      {"C:\\a\\file.txt:stream", "path-alternate-data-stream"},
      {"C:\\a\\nul.txt", "path-reserved-device-name"},
      {"/s/nul.txt", "path-reserved-device-name"},
      {"C:\\a\\Com1", "path-reserved-device-name"},
      {"C:\\a\\b.", "path-segment-not-canonical"},
      {"C:\\a\\b ", "path-segment-not-canonical"},
      // The first failing component decides.
      {"/a/../b/nul", "path-traversal"},
      {"C:\\a\\\\b", "accepted"},
      {"/srv//logs/", "accepted"},
      {"\\", "accepted"},
      {"/", "accepted"},
      {"C:\\", "accepted"},
  };
  for (const Case& c : cases) EXPECT_EQ(shape(c.path), c.code) << "path '" << c.path << "'";
}

TEST(InspectPathSplit, DrivePrefixAndNonEmptyComponents) {
  // The drive keeps its case as written; folding happens later, when roots are compared.
  EXPECT_EQ(split_path("c:\\Logs//agent\\"), (SplitPath{"c:", {"Logs", "agent"}}));
  EXPECT_EQ(split_path("/srv/logs"), (SplitPath{std::nullopt, {"srv", "logs"}}));
  EXPECT_EQ(split_path(""), (SplitPath{}));
  // A digit is no drive letter, so "1:" stays an ordinary component.
  EXPECT_EQ(split_path("1:\\x"), (SplitPath{std::nullopt, {"1:", "x"}}));
}

TEST(InspectRootMatch, DeepestRootWinsAndCaseFoldsOnlyWithADrive) {
  // The shallower root stands first, so the first case below passes by depth and not by list
  // order.
  const Strings windows = {"C:\\Logs", "c:\\logs\\agent"};
  struct Case {
    Strings roots;
    std::string_view path;
    std::optional<RootMatch> want;
  };
  // "/srv/logsX/a" starts with the text "/srv/logs" but differs in its second component, so it
  // must not match. " C:\x" has a leading space, hence no drive prefix, and can't match a path
  // that has one.
  const Case cases[] = {
      {windows, "C:\\LOGS\\agent\\x.txt", RootMatch{"c:\\logs\\agent", {"x.txt"}}},
      {windows, "C:\\Logs\\other.txt", RootMatch{"C:\\Logs", {"other.txt"}}},
      {windows, "C:\\Logs", RootMatch{"C:\\Logs", {}}},
      {windows, "D:\\Logs\\x", std::nullopt},
      {windows, "\\Logs\\x", std::nullopt},
      {{"/Share"}, "/share/x", std::nullopt},
      {{"\\Share"}, "\\share\\x", std::nullopt},
      {{"/srv/logs", "/srv"}, "/srv/logs/a/b", RootMatch{"/srv/logs", {"a", "b"}}},
      // Equally deep: the earlier entry wins, as written.
      {{"/srv/logs/", "/srv//logs"}, "/srv/logs/a", RootMatch{"/srv/logs/", {"a"}}},
      // No components, no drive: every path without a drive, none with one.
      {{""}, "/etc/passwd", RootMatch{"", {"etc", "passwd"}}},
      {{"\\"}, "C:\\x", std::nullopt},
      {{" C:\\x"}, "C:\\x\\y", std::nullopt},
      {{"/srv/logs"}, "/srv/logsX/a", std::nullopt},
      {{}, "/srv", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(best_allowed_root(c.roots, c.path), c.want) << "path '" << c.path << "'";
  }
}

TEST(InspectPathAllowed, LongPathPrefixesAndInvalidText) {
  // The second root has no drive, so it splits into "srv" and "sh" and is compared with exact
  // case.
  const Strings roots = {"C:\\Logs", "\\\\srv\\sh"};
  EXPECT_TRUE(path_allowed(roots, "\\\\?\\C:\\Logs\\a"));
  EXPECT_TRUE(path_allowed(roots, "\\\\?\\UNC\\srv\\sh\\a"));
  EXPECT_TRUE(path_allowed(roots, "c:\\logs\\a"));
  EXPECT_FALSE(path_allowed(roots, "D:\\Logs"));
  const Strings unix_roots = {"/srv/logs"};
  EXPECT_TRUE(path_allowed(unix_roots, "/srv/logs/a"));
  // The components do lie under the root; the byte 0xFF, which valid UTF-8 never contains, is the
  // reason for the refusal.
  EXPECT_FALSE(path_allowed(unix_roots, "/srv/logs/\xff"));
}

TEST(InspectPathKey, TrailingSeparatorsCaseAndSlashes) {
  // Both trailing backslashes go before the rest are turned into "/", and the drive letter is made
  // small along with the names.
  EXPECT_EQ(path_key("C:\\Logs\\Agent\\\\", true), "c:/logs/agent");
  EXPECT_EQ(path_key("C:\\Logs\\Agent/", false), "C:/Logs/Agent");
  // Mixed separators are trimmed down to nothing, so a bare root has the empty key.
  EXPECT_EQ(path_key("\\/\\", true), "");
}

TEST(InspectSecureFsRefusal, CodesAndWhetherRetrying) {
  using secure_fs::SecurePathErrc;
  struct Case {
    Error error;
    std::string_view code;
    bool terminal;
  };
  // The bad segment's code comes from the attached detail, not from the message. The last two
  // messages are longer than their codes, so comparing the output's message with the code proves
  // that the extra text was dropped.
  const Case cases[] = {
      {Error(SecurePathErrc::BadSegment, "bad-segment: path-traversal").with_detail(secure_fs::PathRejection::Traversal),
       "path-traversal", true},
      {Error(SecurePathErrc::LinkInChain, "path-link-in-chain"), "path-link-in-chain", true},
      {Error(SecurePathErrc::EscapesRoot, "path-escapes-root"), "path-escapes-root", true},
      {Error(SecurePathErrc::IsRoot, "path-is-root"), "path-is-root", true},
      {Error(SecurePathErrc::NotFound, "path-not-found"), "path-not-found", false},
      {Error(SecurePathErrc::NotRegularFile, "not-a-regular-file"), "not-a-regular-file", false},
      {Error(SecurePathErrc::RootUnusable, "root-unusable: Permission denied"), "root-unusable", false},
      {Error(SecurePathErrc::FsIo, "fs-io-error: Input/output error"), "fs-io-error", false},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, in place before the call, makes the expected count exactly 1.
    testing::LogCapture log;
    handlers::HandlerOutput out = secure_fs_refusal_code(c.error);
    if (c.terminal) {
      // Asserted before std::get, which would throw on the other alternative.
      ASSERT_TRUE(std::holds_alternative<handlers::Denied>(out)) << c.code;
      EXPECT_EQ(std::get<handlers::Denied>(out).message, c.code);
      EXPECT_EQ(std::get<handlers::Denied>(out).code, c.code);
    } else {
      ASSERT_TRUE(std::holds_alternative<handlers::Failed>(out)) << c.code;
      EXPECT_EQ(std::get<handlers::Failed>(out).message, c.code);
      EXPECT_EQ(std::get<handlers::Failed>(out).code, c.code);
    }
    // The detail goes to the log only.
    EXPECT_EQ(log.count("secure-fs rifiuta"), 1) << c.code;
    // The log must hold the whole error message, including the part that the output leaves out.
    EXPECT_NE(log.text().find(c.error.message()), std::string::npos) << log.text();
  }
}

}  // namespace
}  // namespace vesk::inspect
