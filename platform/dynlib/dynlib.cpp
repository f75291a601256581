/*
 * Opens shared libraries with dlopen and looks up symbols with dlsym, turning a failure of either
 * into an Error that carries the loader's own text.
 */
#include "platform/dynlib/dynlib.h"

#include <dlfcn.h>

namespace vesk::platform::dynlib {
namespace {

std::string loader_text() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "no reason given";
}

}  // namespace

Result<Library> Library::open(const std::string& soname) {
  // RTLD_NODELETE: the library is never unloaded, whatever its users do.
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    return Error(DynlibErrc::Load, "cannot load the shared library " + soname + ": " + loader_text());
  }
  return Library(handle, soname);
}

Result<void*> Library::symbol(const char* name) const {
  (void)::dlerror();
  // The older dlerror message was discarded first, so the text reported below belongs to this
  // lookup.
  void* address = ::dlsym(handle_, name);
  // A symbol that resolves to a null address fails here too, with "no reason given".
  if (address == nullptr) {
    return Error(DynlibErrc::Symbol,
                 "the shared library " + soname_ + " has no function " + name + ": " + loader_text());
  }
  return address;
}

}  // namespace vesk::platform::dynlib
