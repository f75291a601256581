#pragma once
// The map from command kind to the handler that serves it. Filled once at
// start-up from one explicit list, then moved into the client runtime and
// only read; lookups take no lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "client-core/command/command.h"
#include "client-core/handlers/handler.h"

namespace vesk::handlers {

class HandlerRegistry {
 public:
  HandlerRegistry() = default;
  HandlerRegistry(HandlerRegistry&&) = default;
  HandlerRegistry& operator=(HandlerRegistry&&) = default;
  HandlerRegistry(const HandlerRegistry&) = delete;
  HandlerRegistry& operator=(const HandlerRegistry&) = delete;

  std::size_t size() const { return handlers_.size(); }

 private:
  friend HandlerRegistry& register_handler(HandlerRegistry&, command::DeviceCommandKind,
                                           std::unique_ptr<CommandHandler>);
  friend CommandHandler* lookup_handler(const HandlerRegistry&, command::DeviceCommandKind);

  // Keyed by the kind's numeric value; only equality of kinds decides a lookup.
  std::unordered_map<std::uint8_t, std::unique_ptr<CommandHandler>> handlers_;
};

// Stores `handler` under `kind`, taking ownership. A handler already stored
// under the kind is replaced and destroyed at once. Returns the registry for
// chaining.
HandlerRegistry& register_handler(HandlerRegistry& registry, command::DeviceCommandKind kind,
                                  std::unique_ptr<CommandHandler> handler);

// The handler stored under `kind`, or null when none is. Valid as long as
// the registry lives.
CommandHandler* lookup_handler(const HandlerRegistry& registry, command::DeviceCommandKind kind);

// "no handler registered for kind " + the kind's wire name: the refusal text
// of a command whose kind has no handler.
std::string no_handler_message(command::DeviceCommandKind kind);

}  // namespace vesk::handlers
