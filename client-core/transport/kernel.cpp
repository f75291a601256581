/*
 * Joins the parts as given, encoding only the project id so that it stays a single path segment.
 */
#include "client-core/transport/kernel.h"

#include "client-core/http/url.h"

namespace vesk::transport {

std::string kernel_project_url(std::string_view kernel_base, std::string_view project_id, std::string_view rest) {
  std::string url(kernel_base);
  url += "/api/p/";
  url += http::encode_path_segment(project_id);
  url += rest;
  return url;
}

}  // namespace vesk::transport
