#pragma once
// A command under a deliver lease as a pull's reply offers it, for the
// programs that drive the real agent against the gateway double (the
// end-to-end tests, the benchmarks).

#include <string>

namespace vesk::testing {

// A pull's reply offering the command `id`: a file.mkdir of `relative_path`
// in the root "docs" of the home project "demo", under a deliver lease of
// generation 2 for the device `device_id`, live for 900 s from when it was
// served.
inline std::string leased_mkdir(const std::string& id, const std::string& relative_path,
                                const std::string& device_id) {
  return R"({"command":{"id":")" + id + R"(","kind":"file.mkdir","payload":{"mutationId":"m-)" + relative_path +
         R"(","rootId":"docs","relativePath":")" + relative_path +
         R"("},"project_id":"demo","attempts":0,"authority_lease":{"leaseKind":"deliver-command","projectId":"demo",)"
         R"("drovaneRef":"ref-1","deviceId":")" + device_id +
         R"(","generation":2,"authorityEpoch":0,"materializationId":null,)"
         R"("issuedAtMs":1000,"notAfterMs":901000},"current_authority":{"currentEpoch":0,"currentGeneration":2,)"
         R"("servedAtMs":5000}}})";
}

}  // namespace vesk::testing
