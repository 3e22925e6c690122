/*
 * Prints the runtime's message for an uncaught exception without allocating. terminateWithMessage
 * takes the active exception's mangled type name and has readableClassName rewrite it into a stack
 * buffer through a Name writer. When the name is in a form it does not read, the mangled text is
 * printed instead. readSourceName consumes one length-prefixed identifier per call and moves the
 * shared cursor, so the name is read strictly left to right.
 */
#include "agent/terminate.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace hrb {

namespace {

// Appends to a bounded, NUL-terminated buffer; false once it is full.
struct Name {
  char* out;
  size_t size;
  size_t used = 0;
  bool append(const char* s, size_t n) {
    // Keeps a byte for the NUL: with size 8 and nothing used, 7 bytes fit and an 8th is refused.
    if (n >= size - used) return false;
    std::memcpy(out + used, s, n);
    used += n;
    out[used] = '\0';
    return true;
  }
  bool append(const char* s) { return append(s, std::strlen(s)); }
};

// <length><identifier> at p; false when p does not start with one.
bool readSourceName(const char*& p, Name& name) {
  if (*p < '1' || *p > '9') return false;
  char* end = nullptr;
  const unsigned long length = std::strtoul(p, &end, 10);
  // Checks the claimed length against the string's end before p is moved past it.
  for (unsigned long i = 0; i < length; ++i)
    if (end[i] == '\0') return false;
  p = end + length;
  constexpr char kAnonymous[] = "_GLOBAL__N_1";
  if (length == sizeof kAnonymous - 1 && std::memcmp(end, kAnonymous, length) == 0)
    return name.append("(anonymous namespace)");
  return name.append(end, length);
}

}  // namespace

bool readableClassName(const char* mangled, char* out, size_t size) {
  // <name> ::= [St] <source-name> | N [St] <source-name>+ E, where each
  // source name may carry ABI tags B <source-name>.
  if (size == 0) return false;
  Name name{out, size};
  out[0] = '\0';
  const char* p = mangled;
  const bool nested = *p == 'N';
  if (nested) ++p;
  if (p[0] == 'S' && p[1] == 't') {
    if (!name.append("std::")) return false;
    p += 2;
  }
  bool first = true;
  do {
    if (!first && !name.append("::")) return false;
    first = false;
    if (!readSourceName(p, name)) return false;
    while (*p == 'B') {
      ++p;
      if (!name.append("[abi:") || !readSourceName(p, name) || !name.append("]")) return false;
    }
  } while (nested && *p != 'E');
  if (nested) ++p;
  return *p == '\0';
}

void terminateWithMessage() {
  static bool terminating = false;
  // A throw during this report enters again and goes straight to abort.
  if (terminating) {
    std::fputs("terminate called recursively\n", stderr);
    std::abort();
  }
  terminating = true;
  if (const std::type_info* type = abi::__cxa_current_exception_type()) {
    std::fputs("terminate called after throwing an instance of '", stderr);
    char name[512];
    std::fputs(readableClassName(type->name(), name, sizeof name) ? name : type->name(), stderr);
    std::fputs("'\n", stderr);
    // Rethrowing is how what() is reached; other exception types print only the type line.
    try {
      throw;
    } catch (const std::exception& e) {
      std::fputs("  what():  ", stderr);
      std::fputs(e.what(), stderr);
      std::fputs("\n", stderr);
    } catch (...) {
    }
  } else {
    std::fputs("terminate called without an active exception\n", stderr);
  }
  std::abort();
}

}  // namespace hrb
