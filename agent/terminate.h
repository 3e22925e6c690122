// What std::terminate writes for an exception that nothing caught.
#pragma once

#include <string>

namespace hrb {

// The readable name of an exception's type from its mangled name, as the
// C++ runtime's demangler gives it for class types: std:: and namespaced
// names and ABI tags. Any other form comes back as it is.
std::string exceptionTypeName(const char* mangled);

// The runtime's message on standard error ("terminate called after
// throwing an instance of 'T'", then "  what():  ..." for a standard
// exception), then abort().
[[noreturn]] void terminateWithMessage();

}  // namespace hrb
