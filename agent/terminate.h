// What std::terminate writes for an exception that nothing caught.
#pragma once

#include <cstddef>

namespace hrb {

// The readable name of an exception's type from its mangled name, as the
// C++ runtime's demangler gives it for class types: std:: and namespaced
// names and ABI tags. Writes it NUL-terminated into `out` and gives true;
// gives false for any other form, or a name longer than `size` allows.
// Allocates nothing: it runs after an allocation failed.
bool readableClassName(const char* mangled, char* out, size_t size);

// The runtime's message on standard error ("terminate called after
// throwing an instance of 'T'", then "  what():  ..." for a standard
// exception), then abort().
[[noreturn]] void terminateWithMessage();

}  // namespace hrb
