#pragma once
// A shared library loaded when first needed rather than at start. The print
// scheduler's client and the USB library pull a long tail of their own
// libraries (service discovery, message bus, a second TLS stack, device
// enumeration) into the process; an agent that prints over TCP or into a
// file should never map them, so the transports that need them load them
// here, on their first use.

#include <string>
#include <string_view>

#include "base/error/result.h"

namespace vesk::platform::dynlib {

enum class DynlibErrc { Load, Symbol };
constexpr std::string_view error_domain(DynlibErrc) { return "platform::dynlib"; }

// A loaded library. It stays loaded for the life of the process: the
// function pointers taken from it are kept in process-wide tables.
class Library {
 public:
  // Loads `soname` ("libcups.so.2"); the error names the library and says
  // what the loader reported, e.g. that it is not installed.
  static Result<Library> open(const std::string& soname);

  // The address of `name` in the library, as a pointer to a function of
  // type F; the error names the symbol and the library.
  template <typename F>
  Result<F*> function(const char* name) const {
    auto address = symbol(name);
    if (!address.ok()) return std::move(address).error();
    return reinterpret_cast<F*>(*address);
  }

  // The same as an untyped address, for callers that cast it to a pointer
  // type they already have (one whose function carries attributes that a
  // template argument would drop).
  Result<void*> symbol(const char* name) const;

  // Sets `slot`, a function pointer already typed (one whose function may
  // carry attributes that a template argument would drop), to the address of
  // `name`: how a table of a library's functions is filled, one entry each.
  template <typename P>
  Result<void> bind(P& slot, const char* name) const {
    auto address = symbol(name);
    if (!address.ok()) return std::move(address).error();
    slot = reinterpret_cast<P>(*address);
    return ok();
  }

  const std::string& soname() const { return soname_; }

 private:
  Library(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}

  void* handle_;
  std::string soname_;
};

}  // namespace vesk::platform::dynlib
