#pragma once
// What the gateway double answers the real agent in the end-to-end and the
// installed tests: the routes the agent calls, the connect reply that opens
// chosen capabilities of the home project "demo" without a prompt, a
// pulled command, and the drive's upload answered at each step.

#include <initializer_list>
#include <string>
#include <string_view>

#include "tests/fake-gateway/fake_gateway.h"

namespace vesk::testing {

inline constexpr const char* kConnect = "/devices/connect";
inline constexpr const char* kPull = "/devices/*/commands/next";
inline constexpr const char* kComplete = "/devices/*/commands/*/complete";
inline constexpr const char* kFail = "/devices/*/commands/*/fail";

// A capability's policy that lets its commands run without a prompt.
inline constexpr std::string_view kOpenCapability =
    R"({"consentMode":"auto_accept","sessionMaxMinutes":0,"idleReauthSeconds":0})";

// A connect reply whose home project "demo" opens `capabilities`;
// `more_members` (each led by a ",") are added to the reply's object;
// `other_projects` are given the same policy beside "demo".
inline std::string connect_reply_opening(std::initializer_list<std::string_view> capabilities,
                                         std::string_view more_members = "",
                                         std::initializer_list<std::string_view> other_projects = {}) {
  std::string policy = R"({"schemaVersion":"v1","deviceType":"pos","policyRevision":"r1","capabilities":{)";
  const char* separator = "";
  for (std::string_view capability : capabilities) {
    policy.append(separator).append("\"").append(capability).append("\":").append(kOpenCapability);
    separator = ",";
  }
  policy.append("}}");
  std::string statuses = R"("demo":"ok")";
  std::string policies = R"("demo":)" + policy;
  for (std::string_view project : other_projects) {
    statuses.append(",\"").append(project).append("\":\"ok\"");
    policies.append(",\"").append(project).append("\":").append(policy);
  }
  return R"({"session_id":"s1","capability_token":"cap-1","project_id":"demo","policy_status_by_project":{)" +
         statuses + R"(},"policy_by_project":{)" + policies + "}" + std::string(more_members) + "}";
}

// A pull's reply offering the command `id` of `kind` with `payload` (JSON).
inline std::string pulled(const std::string& id, const std::string& kind, const std::string& payload) {
  return R"({"command":{"id":")" + id + R"(","kind":")" + kind + R"(","payload":)" + payload +
         R"(,"project_id":"demo","attempts":0}})";
}

// The gateway's side of a drive upload, each step answered at once: the
// project session, the mint (its presigned address on the double itself),
// the store's put and the finalize.
inline void route_drive_uploads(FakeGateway& gateway) {
  gateway.route("POST", "/devices/*/project-sessions",
                FakeReply::json(200, R"({"session_id":"s-1","token":"child-1","project_id":"demo",)"
                                     R"("audience":"kernel","expires_at":"2030-01-01T00:00:00Z"})"));
  gateway.route("POST", "/api/p/*/project-drive/sessions/mint",
                FakeReply::json(200, R"({"upload_session_token":"up-1","presigned_put_url":")" + gateway.base_url() +
                                         R"(/store/obj?sig=s1","expires_at":"2030-01-01T00:00:00Z"})"));
  gateway.route("PUT", "/store/*", FakeReply::with_status(200, "stored"));
  gateway.route("POST", "/api/p/*/project-drive/finalize",
                FakeReply::json(200, R"({"drive_entry_id":"e-1","object_id":"o-1","version_no":3,)"
                                     R"("idempotent":false,"bumped_version":true,"path_linked":true})"));
}

}  // namespace vesk::testing
