/*
 * Feeds any bytes to the /proc/stat parser and traps when an accepted result's eight counters do
 * not add up to its total.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "sampling/cpu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hrb::FileText text{std::string(reinterpret_cast<const char*>(data), size), 0};
  auto c = hrb::parseCpuCounters(text, "/proc/stat");
  if (c.ok()) {
    uint64_t sum = 0;
    for (int i = 0; i < 8; ++i) sum += c.value().counters[i];
    if (sum != c.value().total) __builtin_trap();  // guest time is never counted twice
  }
  return 0;
}
