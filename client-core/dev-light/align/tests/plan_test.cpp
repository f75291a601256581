#include "client-core/dev-light/align/plan.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::dev_light::align {
namespace {

const std::string A(64, 'a');
const std::string B(64, 'b');
const std::string C(64, 'c');

std::vector<std::string> paths_of(const std::vector<PlannedPath>& list) {
  std::vector<std::string> out;
  for (const PlannedPath& p : list) out.push_back(p.path);
  return out;
}

TEST(PlanAlignment, EmptyManifestsPlanNothingWhateverTheTreeHolds) {
  const AlignPlan plan = plan_alignment({}, {{"local.txt", A}}, {});
  EXPECT_TRUE(plan.updates.empty());
  EXPECT_TRUE(plan.deletes.empty());
  EXPECT_TRUE(plan.preserved.empty());
  EXPECT_TRUE(plan.conflicts.empty());
  EXPECT_TRUE(plan.case_clashes.empty());
  EXPECT_EQ(plan.already_aligned, 0u);
  EXPECT_TRUE(plan.pin_may_advance);
}

// One path at a time through the decision table: base, live and target
// value, and what the plan does with it.
struct DecisionCase {
  const char* name;
  std::optional<std::string> base, local, target;
  std::optional<PlanAction> action;  // nullopt: already aligned
};

class PlanDecision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(PlanDecision, OnePath) {
  const DecisionCase& c = GetParam();
  PathHashes base, local, target;
  if (c.base) base["f.txt"] = *c.base;
  if (c.local) local["f.txt"] = *c.local;
  if (c.target) target["f.txt"] = *c.target;
  const AlignPlan plan = plan_alignment(base, local, target);

  const std::size_t listed = plan.updates.size() + plan.deletes.size() + plan.preserved.size() + plan.conflicts.size();
  if (!c.action) {
    EXPECT_EQ(listed, 0u);
    EXPECT_EQ(plan.already_aligned, 1u);
    EXPECT_TRUE(plan.pin_may_advance);
    return;
  }
  ASSERT_EQ(listed, 1u);
  EXPECT_EQ(plan.already_aligned, 0u);
  const std::vector<PlannedPath>* list = nullptr;
  switch (*c.action) {
    case PlanAction::Update: list = &plan.updates; break;
    case PlanAction::Delete: list = &plan.deletes; break;
    case PlanAction::Preserve: list = &plan.preserved; break;
    case PlanAction::Conflict: list = &plan.conflicts; break;
  }
  ASSERT_EQ(list->size(), 1u);
  const PlannedPath& e = list->front();
  EXPECT_EQ(e.action, *c.action);
  EXPECT_EQ(e.path, "f.txt");
  EXPECT_EQ(e.base_sha256, c.base);
  EXPECT_EQ(e.local_sha256, c.local);
  EXPECT_EQ(e.target_sha256, c.target);
  EXPECT_EQ(e.write_sha256, *c.action == PlanAction::Update ? c.target : std::nullopt);
  EXPECT_EQ(plan.pin_may_advance, *c.action != PlanAction::Conflict);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlanDecision,
    ::testing::Values(
        DecisionCase{"TargetRemovedWorkspaceLacks", A, std::nullopt, std::nullopt, std::nullopt},
        DecisionCase{"BothAddedSameContent", std::nullopt, B, B, std::nullopt},
        DecisionCase{"LocalAlreadyHoldsTarget", A, B, B, std::nullopt},
        DecisionCase{"TargetOnlyIsUpdate", std::nullopt, std::nullopt, B, PlanAction::Update},
        DecisionCase{"BothAddedDifferentContent", std::nullopt, A, B, PlanAction::Conflict},
        DecisionCase{"UnchangedLocallyChangedByTarget", A, A, B, PlanAction::Update},
        DecisionCase{"UnchangedLocallyDeletedByTarget", A, A, std::nullopt, PlanAction::Delete},
        DecisionCase{"LocalDeleteTargetUnchanged", A, std::nullopt, A, PlanAction::Preserve},
        DecisionCase{"LocalEditTargetUnchanged", A, C, A, PlanAction::Preserve},
        DecisionCase{"LocalDeleteTargetChanged", A, std::nullopt, B, PlanAction::Conflict},
        DecisionCase{"LocalEditTargetChanged", A, C, B, PlanAction::Conflict},
        DecisionCase{"LocalEditTargetDeleted", A, C, std::nullopt, PlanAction::Conflict},
        // Hex letter case is content: these are different texts.
        DecisionCase{"HexCaseDiffersFromTarget", std::nullopt, "AB", "ab", PlanAction::Conflict},
        DecisionCase{"HexCaseDiffersFromBase", "ab", "AB", "ab", PlanAction::Preserve}),
    [](const ::testing::TestParamInfo<DecisionCase>& info) { return info.param.name; });

TEST(PlanAlignment, ListsAreInByteOrderAndCountsAddUp) {
  const PathHashes base = {{"b/x", A}, {"a", A}, {"z", A}, {"a/b", A}};
  const PathHashes local = {{"b/x", A}, {"a", A}, {"a/b", A}, {"new-local", C}};
  const PathHashes target = {{"b/x", B}, {"a", B}, {"Z", B}, {"a/b", B}, {"a.b", B}};
  const AlignPlan plan = plan_alignment(base, local, target);
  // "Z" < "a" < "a.b" < "a/b" < "b/x" in byte order.
  EXPECT_EQ(paths_of(plan.updates), (std::vector<std::string>{"Z", "a", "a.b", "a/b", "b/x"}));
  EXPECT_TRUE(plan.deletes.empty());
  // "z" deleted locally and by the target: aligned; the local-only file counts nowhere.
  EXPECT_EQ(plan.already_aligned, 1u);
  EXPECT_EQ(plan.case_clashes, (std::vector<std::pair<std::string, std::string>>{{"Z", "z"}}));
}

TEST(PlanAlignment, OneConflictStopsThePinButChangesNothingElse) {
  const PathHashes base = {{"keep", A}, {"clash", A}, {"gone", A}};
  const PathHashes local = {{"keep", A}, {"clash", C}, {"gone", A}};
  const PathHashes target = {{"keep", B}, {"clash", B}};
  const AlignPlan plan = plan_alignment(base, local, target);
  EXPECT_FALSE(plan.pin_may_advance);
  EXPECT_EQ(paths_of(plan.updates), std::vector<std::string>{"keep"});
  EXPECT_EQ(paths_of(plan.deletes), std::vector<std::string>{"gone"});
  EXPECT_EQ(paths_of(plan.conflicts), std::vector<std::string>{"clash"});
}

// A path the walk never measures has no local side: the plan never deletes
// it, never calls it a conflict, writes it only where the target adds or
// changes it, and never a secret. Sources named after tokens or passwords
// are measured like any other file.
TEST(PlanAlignment, APathTheWalkCannotSeeIsNeverDeletedNorAConflict) {
  const struct {
    const char* path;
    std::optional<std::string> base, local, target;
    const char* expected;  // "update", "aligned", "secret", "conflict"
  } cases[] = {
      {"src/tokenizer.ts", A, A, B, "update"},
      {"src/auth/PasswordReset.tsx", A, C, B, "conflict"},  // measured: a real local edit still is one
      {"dist/app.js", A, std::nullopt, B, "update"},
      {"dist/app.js", std::nullopt, std::nullopt, B, "update"},
      {"dist/app.js", A, std::nullopt, A, "aligned"},
      {"dist/app.js", A, std::nullopt, std::nullopt, "aligned"},
      {"node_modules/x/index.js", A, A, std::nullopt, "aligned"},  // never deleted, whatever observed says
      {".env.local", A, std::nullopt, B, "secret"},
      {".env.local", std::nullopt, std::nullopt, B, "secret"},
      {".env.local", A, std::nullopt, A, "aligned"},
      {".env.local", A, std::nullopt, std::nullopt, "aligned"},
      {".aws/credentials", A, std::nullopt, B, "secret"},
      {".env.example", A, A, B, "secret"},    // left out by name, whatever the tree holds
      {"certs/site.pem", A, A, B, "secret"},
  };
  for (const auto& c : cases) {
    PathHashes base, local, target;
    if (c.base) base[c.path] = *c.base;
    if (c.local) local[c.path] = *c.local;
    if (c.target) target[c.path] = *c.target;
    const AlignPlan plan = plan_alignment(base, local, target);
    const std::string expected = c.expected;
    EXPECT_TRUE(plan.deletes.empty()) << c.path;
    EXPECT_TRUE(plan.preserved.empty()) << c.path;
    EXPECT_EQ(paths_of(plan.conflicts), expected == "conflict" ? std::vector<std::string>{c.path}
                                                               : std::vector<std::string>{})
        << c.path;
    EXPECT_EQ(plan.secrets_not_written,
              expected == "secret" ? std::vector<std::string>{c.path} : std::vector<std::string>{})
        << c.path;
    EXPECT_EQ(plan.already_aligned, expected == "aligned" ? 1u : 0u) << c.path;
    EXPECT_EQ(plan.pin_may_advance, expected != "conflict") << c.path;
    if (expected != "update") {
      EXPECT_TRUE(plan.updates.empty()) << c.path;
      continue;
    }
    ASSERT_EQ(plan.updates.size(), 1u) << c.path;
    const PlannedPath& u = plan.updates.front();
    EXPECT_EQ(u.write_sha256, c.target) << c.path;
    EXPECT_EQ(u.base_sha256, c.base) << c.path;
    EXPECT_EQ(u.local_sha256, c.local) << c.path;
  }
}

// A list as the handler hands it over: its files in the sender's order,
// viewed where a shared list keeps them.
PlanInput shared_list(std::vector<std::pair<std::string, std::string>> files) {
  auto kept = std::make_shared<const std::vector<std::pair<std::string, std::string>>>(std::move(files));
  const auto& listed = *kept;
  return {.owner = kept, .size = listed.size(), .file = [&listed](std::size_t i) {
            return FileView{listed[i].first, listed[i].second};
          }};
}

// Lists in any order are merged by path, a path listed twice counts with
// its later entry (as the maps filled in list order did), and an entry
// names the lists' texts: a copy of it outlives the plan and the lists.
TEST(PlanAlignment, ListsInAnyOrderWithTheLaterEntryOfARepeatedPath) {
  std::optional<PlannedPath> copied;
  {
    // "a": the base's later entry (C) is what the tree holds, so the
    // target's change is an update; with the earlier one (A) it would be
    // a local edit the target left alone.
    AlignPlan plan = plan_from_lists(shared_list({{"z", A}, {"a", A}, {"m", A}, {"a", C}}),
                                     shared_list({{"m", C}, {"a", C}, {"z", A}}),
                                     shared_list({{"m", A}, {"a", A}, {"b", B}}));
    EXPECT_EQ(paths_of(plan.updates), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(paths_of(plan.preserved), std::vector<std::string>{"m"});
    EXPECT_EQ(paths_of(plan.deletes), std::vector<std::string>{"z"});
    EXPECT_EQ(plan.already_aligned, 0u);
    copied = plan.updates.front();
  }
  EXPECT_EQ(copied->path, "a");
  EXPECT_EQ(copied->base_sha256, C);
  EXPECT_EQ(copied->local_sha256, C);
  EXPECT_EQ(copied->write_sha256, A);
}

TEST(PlanAlignment, CaseClashesUseFullUnicodeLowerCaseAcrossBothManifests) {
  // Each manifest is clean by itself; the clash is a rename between them.
  const PathHashes base = {{"Docs/A.md", A}, {"ÉTÉ.txt", A}, {"x/One", A}, {"x/ONE", A}};
  const PathHashes target = {{"docs/a.md", A}, {"été.txt", A}, {"x/one", A}};
  const AlignPlan plan = plan_alignment(base, base, target);
  EXPECT_EQ(plan.case_clashes, (std::vector<std::pair<std::string, std::string>>{
                                   {"Docs/A.md", "docs/a.md"},
                                   {"x/ONE", "x/One"},
                                   {"x/ONE", "x/one"},
                                   {"ÉTÉ.txt", "été.txt"},
                               }));
}

}  // namespace
}  // namespace vesk::dev_light::align
