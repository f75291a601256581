#pragma once
// The road to the kernel service, beside the gateway's: the drive uploads
// (mint, finalize) and the delivery redemption call it. Each call sends a
// JSON body with a bearer token to an address below its project (the
// address is built here, the request by the caller); what the answer means
// is the call's own.

#include <string>
#include <string_view>

namespace vesk::transport {

// "<kernel base>/api/p/<project id as one path segment><rest>"; `rest`
// starts with "/". The base is used as given (no trailing "/").
std::string kernel_project_url(std::string_view kernel_base, std::string_view project_id, std::string_view rest);

}  // namespace vesk::transport
