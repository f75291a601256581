#include "client-core/records/connect_response.h"

namespace vesk::records {

Result<ConnectResponse> read_connect_response(std::string_view body) {
  return json::read_text<ConnectResponse>(body);
}

std::optional<std::string> home_project_id(const ConnectResponse& reply) {
  if (reply.project_id) return reply.project_id;
  if (!reply.config) return std::nullopt;
  if (reply.config->customer_project) return reply.config->customer_project;
  if (!reply.config->owner_project.empty()) return reply.config->owner_project;
  return std::nullopt;
}

}  // namespace vesk::records
