/*
 * Builds chains of causes and prints them. Each context() moves the old error behind a shared
 * pointer to const, so copies of the outer error share one chain.
 */
#include "base/error/error.h"

namespace vesk {

Error Error::context(std::string message) const& {
  Error outer(domain_, code_, std::move(message));
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

Error Error::context(std::string message) && {
  // Domain and code are read before the next line moves *this away.
  Error outer(domain_, code_, std::move(message));
  outer.cause_ = std::make_shared<const Error>(std::move(*this));
  return outer;
}

std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) out.push_back(e->message());
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + message_ + "\n";
  const auto chain = causes();
  if (!chain.empty()) {
    out += "\nCaused by:\n";
    // Numbering starts at 0 with the outermost cause.
    for (std::size_t i = 0; i < chain.size(); ++i) {
      out += "    " + std::to_string(i) + ": " + chain[i] + "\n";
    }
  }
  return out;
}

}  // namespace vesk
