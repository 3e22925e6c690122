#include "agent/terminate.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

namespace hrb {

namespace {

// <length><identifier> at p; false when p does not start with one.
bool readSourceName(const char*& p, std::string& out) {
  if (*p < '1' || *p > '9') return false;
  char* end = nullptr;
  const unsigned long length = std::strtoul(p, &end, 10);
  for (unsigned long i = 0; i < length; ++i)
    if (end[i] == '\0') return false;
  const std::string name(end, length);
  out += name == "_GLOBAL__N_1" ? "(anonymous namespace)" : name;
  p = end + length;
  return true;
}

}  // namespace

std::string exceptionTypeName(const char* mangled) {
  // <name> ::= [St] <source-name> | N [St] <source-name>+ E, where each
  // source name may carry ABI tags B <source-name>.
  const char* p = mangled;
  const bool nested = *p == 'N';
  if (nested) ++p;
  std::string out;
  if (p[0] == 'S' && p[1] == 't') {
    out = "std::";
    p += 2;
  }
  bool first = true;
  do {
    if (!first) out += "::";
    first = false;
    if (!readSourceName(p, out)) return mangled;
    while (*p == 'B') {
      ++p;
      out += "[abi:";
      if (!readSourceName(p, out)) return mangled;
      out += ']';
    }
  } while (nested && *p != 'E');
  if (nested) ++p;
  return *p == '\0' ? out : mangled;
}

void terminateWithMessage() {
  static bool terminating = false;
  if (terminating) {
    std::fputs("terminate called recursively\n", stderr);
    std::abort();
  }
  terminating = true;
  if (const std::type_info* type = abi::__cxa_current_exception_type()) {
    std::fputs("terminate called after throwing an instance of '", stderr);
    std::fputs(exceptionTypeName(type->name()).c_str(), stderr);
    std::fputs("'\n", stderr);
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
