#include "agent/terminate.h"

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ios>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>
#include <variant>
#include <vector>

namespace hrb::test {
namespace {

struct LocalFailure {};

std::string runtimeDemangled(const char* mangled) {
  int status = -1;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 ? name.get() : mangled;
}

std::string readable(const char* mangled) {
  char out[512];
  return readableClassName(mangled, out, sizeof out) ? out : "(none)";
}

// The types that the standard library throws, and the forms of class names
// the reader knows: the runtime's demangler is the reference.
TEST(Terminate, TypeNamesAreTheRuntimesDemangledNames) {
  const std::vector<const std::type_info*> types = {
      &typeid(std::bad_alloc),          &typeid(std::length_error),
      &typeid(std::out_of_range),       &typeid(std::invalid_argument),
      &typeid(std::system_error),       &typeid(std::bad_function_call),
      &typeid(std::bad_variant_access), &typeid(std::ios_base::failure),
      &typeid(std::runtime_error),      &typeid(LocalFailure),
  };
  for (const std::type_info* t : types)
    EXPECT_EQ(readable(t->name()), runtimeDemangled(t->name())) << t->name();
  EXPECT_EQ(readable("5Plain"), "Plain");
  EXPECT_EQ(readable("N3hrb5Error4PartE"), "hrb::Error::Part");
}

// The name is written into the caller's buffer and never past it: a name
// that does not fit is no name, and the mangled one is shown instead.
TEST(Terminate, NamesThatDoNotFitAreRefused) {
  char out[15];
  EXPECT_TRUE(readableClassName("St9bad_alloc", out, sizeof out));  // 14 characters
  EXPECT_STREQ(out, "std::bad_alloc");
  EXPECT_FALSE(readableClassName("St9bad_alloc", out, 14));
  EXPECT_FALSE(readableClassName("St9bad_alloc", out, 0));
  char tagged[20];
  EXPECT_FALSE(readableClassName("NSt8ios_base7failureB5cxx11E", tagged, sizeof tagged));
}

TEST(Terminate, OtherFormsHaveNoReadableName) {
  for (const char* mangled : {"i", "St6vectorIiSaIiEE", "N3hrb5Error", "9short", "3abcd",
                              "NSt8ios_base7failureB5cxx1E", ""})
    EXPECT_EQ(readable(mangled), "(none)") << mangled;
}

TEST(TerminateDeathTest, WritesTheTypeAndWhatThenAborts) {
  EXPECT_DEATH(
      {
        try {
          throw std::out_of_range("index 7");
        } catch (...) {
          terminateWithMessage();
        }
      },
      "^terminate called after throwing an instance of 'std::out_of_range'\n  what\\(\\):  index "
      "7\n$");
  EXPECT_DEATH(
      {
        try {
          throw 7;
        } catch (...) {
          terminateWithMessage();
        }
      },
      "^terminate called after throwing an instance of 'i'\n$");
  EXPECT_DEATH(terminateWithMessage(), "^terminate called without an active exception\n$");
}

}  // namespace
}  // namespace hrb::test
