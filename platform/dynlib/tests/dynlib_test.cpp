/*
 * Checks loading and lookup against the C library, and that both errors name what was asked for.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/dynlib/dynlib.h"

namespace vesk::platform::dynlib {
namespace {

TEST(Dynlib, LoadsALibraryAndFindsItsFunctions) {
  auto library = Library::open("libc.so.6");
  ASSERT_TRUE(library.ok()) << library.error().message();
  auto length = library->function<std::size_t(const char*)>("strlen");
  ASSERT_TRUE(length.ok()) << length.error().message();
  // The first dereference takes the function pointer out of the Result; the call then goes through
  // that pointer.
  EXPECT_EQ((*length)("four"), 4u);
}

TEST(Dynlib, AMissingLibraryOrFunctionIsNamedInTheError) {
  auto missing = Library::open("libvesk-not-installed.so.7");
  ASSERT_FALSE(missing.ok());
  // The match stops after the colon and space, because what follows is the loader's own wording.
  EXPECT_NE(missing.error().message().find("cannot load the shared library libvesk-not-installed.so.7: "),
            std::string::npos)
      << missing.error().message();

  auto library = Library::open("libc.so.6");
  ASSERT_TRUE(library.ok());
  // The type void() is arbitrary here: the lookup fails before anything could be called.
  auto absent = library->function<void()>("vesk_no_such_function");
  ASSERT_FALSE(absent.ok());
  EXPECT_NE(absent.error().message().find("the shared library libc.so.6 has no function vesk_no_such_function: "),
            std::string::npos)
      << absent.error().message();
}

}  // namespace
}  // namespace vesk::platform::dynlib
