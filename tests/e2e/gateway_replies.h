#pragma once
// What the gateway double answers the real agent in the end-to-end and the
// installed tests: the routes the agent calls, the connect reply that opens
// chosen capabilities of the home project "demo" without a prompt, and a
// pulled command.

#include <initializer_list>
#include <string>
#include <string_view>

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

}  // namespace vesk::testing
