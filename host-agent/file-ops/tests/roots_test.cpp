/*
 * Checks how a project's module assignments are turned into the folder a file command may use.
 * assignment() builds a module record from JSON text, lookup() runs find_authorized_root over a
 * list and flattens the answer to the path or "refused", and the table varies lists, ids, grants
 * and config shapes. The second test asks through the shared policy state, which is changed
 * between calls, so an answer kept from an earlier call would show up.
 */
#include "host-agent/file-ops/roots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client-core/session/state.h"
#include "json/core/reader.h"
#include "tests/support/run_async.h"

namespace vesk::file_ops {
namespace {

// config must be valid JSON, since the parse result is dereferenced at once. Texts of the wrong
// shape, such as "null" or "[]", still parse and so reach the lookup.
records::DesiredModule assignment(const std::string& project, const char* config,
                                  std::string module_id = std::string(kFileDeliverModuleId)) {
  records::DesiredModule m;
  m.module_id = std::move(module_id);
  m.project_id = project;
  m.module_config = *json::parse(config);
  return m;
}

// docs leaves out "enabled" and pics sets it to null, and both are granted below, so neither form
// disables a root. docs allows deliver alone while pics allows both words; the grant cases depend
// on that difference.
constexpr const char* kDocs =
    R"({"roots":[{"rootId":"docs","path":"/srv/docs","permissions":["deliver"]},
                 {"rootId":"pics","path":"/srv/pics","enabled":null,"permissions":["mkdir","deliver"]}]})";

// The reason for a refusal is lost here: an unknown root, a missing grant and a malformed config
// all read "refused". A row's name is therefore the only place that says which rule it is meant to
// hit.
std::string lookup(const std::vector<records::DesiredModule>& modules, const char* root = "docs",
                   Grant grant = Grant::Deliver, const char* project = "p1") {
  auto path = find_authorized_root(modules, project, root, grant);
  return path ? *path : "refused";
}

// Repeats are judged by where they occur. Two assignments of the module for p1 refuse even when
// identical. A rootId listed twice refuses that id alone, so x in the same list still gives /x.
// With the key "roots" given twice, the first list is empty and the second would grant /d, so a
// reader that let the last one win would fail the row.
TEST(AuthorisedRoots, Lookups) {
  // The array forms give fields by position: the outer array is the config, its one element the
  // list of roots, and an entry reads rootId, path, enabled, permissions. So
  // [[["docs","/d",null,["deliver"]]]] grants /d, while [[["docs","/d"]]] ends before the
  // permissions and grants nothing.
  const struct {
    const char* name;
    std::vector<records::DesiredModule> modules;
    const char* root;
    Grant grant;
    const char* want;
  } cases[] = {
      {"granted", {assignment("p1", kDocs)}, "docs", Grant::Deliver, "/srv/docs"},
      {"both words", {assignment("p1", kDocs)}, "pics", Grant::Mkdir, "/srv/pics"},
      {"a deliver grant does not allow mkdir", {assignment("p1", kDocs)}, "docs", Grant::Mkdir, "refused"},
      {"a mkdir grant alone does not allow deliver",
       {assignment("p1", R"({"roots":[{"rootId":"docs","path":"/d","permissions":["mkdir"]}]})")}, "docs",
       Grant::Deliver, "refused"},
      {"unknown root", {assignment("p1", kDocs)}, "music", Grant::Deliver, "refused"},
      {"no assignment for the project", {assignment("p2", kDocs)}, "docs", Grant::Deliver, "refused"},
      {"project compared byte for byte", {assignment("P1", kDocs)}, "docs", Grant::Deliver, "refused"},
      {"another module", {assignment("p1", kDocs, "vesk.file-watch")}, "docs", Grant::Deliver, "refused"},
      {"two assignments", {assignment("p1", kDocs), assignment("p1", kDocs)}, "docs", Grant::Deliver, "refused"},
      {"other modules around",
       {assignment("p1", "{}", "vesk.file-watch"), assignment("p2", "{}"), assignment("p1", kDocs)}, "docs",
       Grant::Deliver, "/srv/docs"},
      {"no roots", {assignment("p1", "{}")}, "docs", Grant::Deliver, "refused"},
      {"roots null", {assignment("p1", R"({"roots":null})")}, "docs", Grant::Deliver, "refused"},
      {"config null", {assignment("p1", "null")}, "docs", Grant::Deliver, "refused"},
      {"config a string", {assignment("p1", R"("roots")")}, "docs", Grant::Deliver, "refused"},
      {"unknown keys ignored",
       {assignment("p1", R"({"v":2,"roots":[{"rootId":"docs","path":"/d","permissions":["deliver"],"x":1}]})")},
       "docs", Grant::Deliver, "/d"},
      {"roots twice",
       {assignment("p1", R"({"roots":[],"roots":[{"rootId":"docs","path":"/d","permissions":["deliver"]}]})")},
       "docs", Grant::Deliver, "refused"},
      {"path twice in an entry",
       {assignment("p1", R"({"roots":[{"rootId":"docs","path":"/d","path":"/e","permissions":["deliver"]}]})")},
       "docs", Grant::Deliver, "refused"},
      {"missing path", {assignment("p1", R"({"roots":[{"rootId":"docs","permissions":["deliver"]}]})")}, "docs",
       Grant::Deliver, "refused"},
      {"enabled of the wrong type",
       {assignment("p1", R"({"roots":[{"rootId":"docs","path":"/d","enabled":"yes","permissions":["deliver"]}]})")},
       "docs", Grant::Deliver, "refused"},
      {"rootId listed twice",
       {assignment("p1", R"({"roots":[{"rootId":"docs","path":"/d","permissions":["deliver"]},
                                      {"rootId":"docs","path":"/e","permissions":["deliver"]},
                                      {"rootId":"x","path":"/x","permissions":["deliver"]}]})")},
       "docs", Grant::Deliver, "refused"},
      {"another root of a list with a repeated id",
       {assignment("p1", R"({"roots":[{"rootId":"docs","path":"/d","permissions":["deliver"]},
                                      {"rootId":"docs","path":"/e","permissions":["deliver"]},
                                      {"rootId":"x","path":"/x","permissions":["deliver"]}]})")},
       "x", Grant::Deliver, "/x"},
      {"disabled", {assignment("p1", R"({"roots":[{"rootId":"docs","path":"/d","enabled":false,"permissions":["deliver"]}]})")},
       "docs", Grant::Deliver, "refused"},
      {"enabled", {assignment("p1", R"({"roots":[{"rootId":"docs","path":"/d","enabled":true,"permissions":["deliver"]}]})")},
       "docs", Grant::Deliver, "/d"},
      {"grant words are case-sensitive",
       {assignment("p1", R"({"roots":[{"rootId":"docs","path":"/d","permissions":["Deliver"]}]})")}, "docs",
       Grant::Deliver, "refused"},
      {"no permissions", {assignment("p1", R"({"roots":[{"rootId":"docs","path":"/d"}]})")}, "docs", Grant::Deliver,
       "refused"},
      {"relative path", {assignment("p1", R"({"roots":[{"rootId":"docs","path":"srv/d","permissions":["deliver"]}]})")},
       "docs", Grant::Deliver, "refused"},
      {"a Windows path is not absolute here",
       {assignment("p1", R"({"roots":[{"rootId":"docs","path":"C:\\Data","permissions":["deliver"]}]})")}, "docs",
       Grant::Deliver, "refused"},
      {"array forms", {assignment("p1", R"([[["docs","/d",null,["deliver"]]]])")}, "docs", Grant::Deliver, "/d"},
      {"an entry of two values has no grant", {assignment("p1", R"([[["docs","/d"]]])")}, "docs", Grant::Deliver,
       "refused"},
      {"an entry of one value", {assignment("p1", R"([[["docs"]]])")}, "docs", Grant::Deliver, "refused"},
      {"a config array of two", {assignment("p1", R"([[],[]])")}, "docs", Grant::Deliver, "refused"},
      {"an empty config array", {assignment("p1", "[]")}, "docs", Grant::Deliver, "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(c.modules, c.root, c.grant), c.want) << c.name;
}

TEST(AuthorisedRoots, ReadsTheLiveSetAtEachCall) {
  session::SharedDevicePolicyState live;
  // Each call starts a new authorized_roots on the same live state. pics is asked for because it
  // is the root in kDocs that allows mkdir.
  auto ask = [&](Grant grant) {
    auto path = vesk::testing::run_async(authorized_roots(live, "p1", "pics", grant));
    return path ? *path : "refused";
  };
  EXPECT_EQ(ask(Grant::Mkdir), "refused");
  // Setting the whole list, instead of appending to it, keeps a single assignment for p1; two
  // would be refused, as the table shows.
  auto assign = [](session::DevicePolicyState& state) { state.admitted_modules = {assignment("p1", kDocs)}; };
  vesk::testing::run_async(live.update(assign));
  EXPECT_EQ(ask(Grant::Mkdir), "/srv/pics");
  // The poll takes no grant argument. docs allows deliver alone, so a poll that asked for mkdir
  // would not get this path.
  auto polled = vesk::testing::run_async(authorized_roots_poll(live, "p1", "docs"));
  EXPECT_EQ(polled, "/srv/docs");
  auto unassign = [](session::DevicePolicyState& state) { state.admitted_modules.clear(); };
  vesk::testing::run_async(live.update(unassign));
  // The path granted above is refused as soon as the list is empty, with no other step needed to
  // withdraw it.
  EXPECT_EQ(ask(Grant::Mkdir), "refused");
}

}  // namespace
}  // namespace vesk::file_ops
