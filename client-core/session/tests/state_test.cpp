/*
 * Drives the awaitable snapshot, read and update calls of the state cells to completion with
 * run_async, strictly one after another. Each test changes a cell through a callback given to
 * update and then looks at it with a new call, so what is checked is what a later reader sees.
 */
#include "client-core/session/state.h"

#include <gtest/gtest.h>

#include "tests/support/run_async.h"

namespace vesk::session {
namespace {

using testing::run_async;

TEST(GatewaySessionState, SnapshotsAreCopiesAndUpdatesAreSeen) {
  auto session = make_gateway_session("dev-1");
  // Taken before the update and checked after it: its token must still be unset, which a view into
  // the live session would fail.
  auto before = run_async(session->snapshot());
  auto connect = [](GatewaySession& s) {
    s.capability_token = "tok";
    s.kernel_base_url = "https://kernel";
  };
  run_async(session->update(connect));
  auto after = run_async(session->snapshot());
  EXPECT_EQ(before.device_id, "dev-1");
  EXPECT_EQ(before.capability_token, std::nullopt);
  EXPECT_EQ(after.device_id, "dev-1");
  EXPECT_EQ(after.capability_token, "tok");
  EXPECT_EQ(after.kernel_base_url, "https://kernel");
  // The callback never touched this member, so update edits the session in place and keeps the
  // rest.
  EXPECT_EQ(after.operator_session_id, std::nullopt);
  EXPECT_EQ(run_async(device_id_of(*session)), "dev-1");
}

TEST(DevicePolicyStateCell, ReadersSeeTheLastAdmittedSet) {
  SharedDevicePolicyState state;
  // Passes only the size out of the cell, and reads it anew on each call: 0 first, 2 after the
  // update.
  auto count = [&] {
    auto admitted = [](const DevicePolicyState& s) { return s.admitted_modules.size(); };
    return run_async(state.read(admitted));
  };
  EXPECT_EQ(count(), 0u);
  auto admit = [](DevicePolicyState& s) {
    s.admitted_modules.resize(2);
    s.set_revision = 4;
  };
  run_async(state.update(admit));
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(run_async(state.snapshot()).set_revision, 4);
}

TEST(SharedClientStateCells, StartEmptyWithTheDeviceId) {
  const SharedClientState shared = new_shared_client_state("dev-7");
  // Fatal on failure, because the lines below dereference these pointers.
  ASSERT_TRUE(shared.policy_state && shared.session && shared.operation_catalogs && shared.supervisor);
  const DevicePolicyState policy = run_async(shared.policy_state->snapshot());
  EXPECT_FALSE(policy.home_project.has_value());
  EXPECT_TRUE(policy.policy_by_project.empty());
  EXPECT_EQ(policy.set_revision, 0);
  const GatewaySession session = run_async(shared.session->snapshot());
  EXPECT_EQ(session.device_id, "dev-7");
  EXPECT_FALSE(session.capability_token.has_value());
  EXPECT_TRUE(run_async(shared.operation_catalogs->snapshot()).empty());
  // The cell itself exists, as asserted above; it is the value inside that starts as null.
  EXPECT_EQ(run_async(shared.supervisor->snapshot()), nullptr);

  // Copies of the state are handles to the same cells.
  const SharedClientState copy = shared;
  auto bind = [](GatewaySession& s) { s.operator_session_id = "01ARZ3NDEKTSV4RRFFQ69G5FAV"; };
  run_async(copy.session->update(bind));
  EXPECT_EQ(run_async(shared.session->snapshot()).operator_session_id, "01ARZ3NDEKTSV4RRFFQ69G5FAV");
}

}  // namespace
}  // namespace vesk::session
