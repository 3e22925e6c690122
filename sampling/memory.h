// Memory: the used share of the host's memory, from whole mebibytes.
#pragma once

#include <cstdint>
#include <string>

#include "agent/status.h"
#include "sampling/checks.h"

namespace hrb {

// One reading of the kernel's memory statistics, in bytes.
struct MemoryFigures {
  uint64_t memTotal = 0;
  uint64_t memFree = 0;
  uint64_t memAvailable = 0;
  uint64_t buffers = 0;
  uint64_t cached = 0;
  bool hasMemAvailable = false;
  // MemTotal - MemAvailable when the kernel gives MemAvailable, else
  // MemTotal - MemFree - Buffers - Cached (older kernels).
  uint64_t used = 0;
};

Result<MemoryFigures> parseMemoryFigures(const FileText& text, const std::string& path);
Result<MemoryFigures> readMemoryFigures(const std::string& path);

// used MiB / total MiB * 100 from the rounded-down mebibyte counts.
double memoryUsageInPercent(const MemoryFigures& m);

Status runMemoryCheck(const CheckEnv& env);
void memoryCheck();

}  // namespace hrb
