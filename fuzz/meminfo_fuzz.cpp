/*
 * Feeds any bytes to the meminfo parser as file text and runs the percentage on whatever it
 * accepts.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "sampling/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hrb::FileText text{std::string(reinterpret_cast<const char*>(data), size), 0};
  auto m = hrb::parseMemoryFigures(text, "/proc/meminfo");
  if (m.ok()) (void)hrb::memoryUsageInPercent(m.value());
  return 0;
}
