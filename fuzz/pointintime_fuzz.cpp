// The text-to-time reading rule: whatever it reads, writing the point in
// RFC 3339 form and reading that again gives the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sampling/dbtext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string once = hrb::formatRfc3339(hrb::parsePointInTime(text));
  std::string twice = hrb::formatRfc3339(hrb::parsePointInTime(once));
  if (once != twice) __builtin_trap();
  return 0;
}
