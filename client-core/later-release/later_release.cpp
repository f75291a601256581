#include "client-core/later-release/later_release.h"

#include "base/log/log.h"

namespace vesk::later_release {

void warn_passed_over(std::string_view store, std::string_view what, std::uint64_t count, std::string_view first) {
  if (count == 0) return;
  const std::string message = std::string(store) + ": " + std::string(what) +
                              " of a later release passed over, the rest read";
  if (first.empty()) {
    log::warn(kTarget, message, {{"store", store}, {"count", count}});
  } else {
    log::warn(kTarget, message, {{"store", store}, {"count", count}, {"first", first}});
  }
}

std::string members_text(const json::PassedOverMembers& members) {
  if (members.count() == 0) return {};
  std::string out = members.names().size() == 1 ? "member " : "members ";
  for (std::size_t i = 0; i < members.names().size(); ++i) {
    out += (i == 0 ? "`" : ", `") + members.names()[i] + "`";
  }
  return out;
}

}  // namespace vesk::later_release
