/*
 * Checks how the daemon's variables are read and documented. The first two tests feed a fixed map
 * through a lookup function instead of the process environment, so the machine's own settings
 * cannot change the result. kVariables is the shared reference: one test derives the expected
 * queries from it, and the last compares the README's table with it.
 */
#include "host-agent/daemon/environment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "tests/support/test_data.h"

namespace vesk::daemon {
namespace {

// The returned function keeps a reference to `values` and the pointer `asked`, so both must
// outlive it. A missing name gives nullopt, which keeps it apart from a name set to an empty
// string.
RawLookup lookup_in(const std::map<std::string, std::string>& values, std::vector<std::string>* asked = nullptr) {
  return [&values, asked](const std::string& name) -> std::optional<std::string> {
    if (asked) asked->push_back(name);
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ReadEnvironment, ReadsEachStartVariableOnceAndNothingElse) {
  std::vector<std::string> asked;
  const std::map<std::string, std::string> values = {
      {"PRINTER_LANG", "zpl"}, {"VESK_LOG", "debug"}, {"UNLISTED", "x"}, {"HOME", ""}};
  const Environment env = read_environment(lookup_in(values, &asked));
  std::vector<std::string> expected;
  for (const VariableRow& row : kVariables) {
    if (row.read_by == ReadBy::Start) expected.emplace_back(row.name);
  }
  // Comparing whole vectors in table order fails on a repeated, missing or extra query as well as
  // on a reordered one.
  EXPECT_EQ(asked, expected);
  EXPECT_EQ(env.raw("PRINTER_LANG"), "zpl");
  EXPECT_EQ(env.raw("HOME"), "");  // an empty value is set
  EXPECT_EQ(env.raw("VESK_LOG"), std::nullopt) << "the entry reads its own";
  EXPECT_EQ(env.raw("UNLISTED"), std::nullopt);
  EXPECT_EQ(env.raw("LOG_FILE"), std::nullopt);
}

TEST(ReadEnvironment, SwitchesAreOnOnlyForExactlyOneAndTextMustBeUtf8) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false}, {"true", false}, {" 1", false},
      {"1 ", false},         {"01", false}, {"1", true}};
  for (const auto& [value, on] : cases) {
    std::map<std::string, std::string> values;
    if (value) {
      for (const char* name : {"VESK_EDGE_PDP_V2_ENFORCE", "VESK_GRID_G0_IDENTITY", "VESK_DOCTOR_DISABLED"}) {
        values[name] = *value;
      }
    }
    const Environment env = read_environment(lookup_in(values));
    EXPECT_EQ(env.flag("VESK_EDGE_PDP_V2_ENFORCE"), on) << value.value_or("<unset>");
    EXPECT_EQ(env.flag("VESK_GRID_G0_IDENTITY"), on) << value.value_or("<unset>");
    EXPECT_EQ(env.flag("VESK_DOCTOR_DISABLED"), on) << value.value_or("<unset>");
  }
  // The byte 0xFF occurs in no valid UTF-8 text, so text() yields nothing while raw() still hands
  // back the bytes unchanged.
  const std::map<std::string, std::string> values = {{"PRINTER_LANG", "zpl\xFF"}};
  const Environment env = read_environment(lookup_in(values));
  EXPECT_EQ(env.text("PRINTER_LANG"), std::nullopt);
  EXPECT_EQ(env.raw("PRINTER_LANG"), "zpl\xFF");
}

// The README's table of the other variables names the same variables, in
// the same order, as kVariables.
TEST(Variables, TheReadmeListsEveryVariableOfTheTable) {
  std::ifstream in(vesk::testing::source_root() / "README.md");
  ASSERT_TRUE(in) << "README.md not found";
  std::string line;
  bool inside = false;
  std::vector<std::string> listed;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) {
      // Any line starting with # sets this anew, so rows of later tables are not collected.
      inside = line == "### Other variables";
      continue;
    }
    if (!inside || !line.starts_with("| `")) continue;
    // Position 3 is just past the opening "| `": for "| `HOME` |" the closing backtick is at 7,
    // and substr(3, 4) gives HOME.
    const std::size_t end = line.find('`', 3);
    ASSERT_NE(end, std::string::npos) << line;
    listed.push_back(line.substr(3, end - 3));
  }
  std::vector<std::string> table;
  for (const VariableRow& row : kVariables) table.emplace_back(row.name);
  EXPECT_EQ(listed, table);
}

}  // namespace
}  // namespace vesk::daemon
