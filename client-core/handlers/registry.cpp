#include "client-core/handlers/registry.h"

namespace vesk::handlers {

HandlerRegistry& register_handler(HandlerRegistry& registry, command::DeviceCommandKind kind,
                                  std::unique_ptr<CommandHandler> handler) {
  if (!handler) {  // nothing to serve the kind with: same as never registered
    registry.handlers_.erase(static_cast<std::uint8_t>(kind));
    return registry;
  }
  auto& slot = registry.handlers_[static_cast<std::uint8_t>(kind)];
  slot.reset();  // the earlier handler goes first, before the new one is stored
  slot = std::move(handler);
  return registry;
}

CommandHandler* lookup_handler(const HandlerRegistry& registry, command::DeviceCommandKind kind) {
  const auto it = registry.handlers_.find(static_cast<std::uint8_t>(kind));
  return it == registry.handlers_.end() ? nullptr : it->second.get();
}

std::string no_handler_message(command::DeviceCommandKind kind) {
  return "no handler registered for kind " + std::string(command::wire_name(kind));
}

}  // namespace vesk::handlers
