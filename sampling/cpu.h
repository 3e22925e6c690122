// CPU utilisation: the share of one second that went to user mode.
#pragma once

#include <cstdint>
#include <string>

#include "agent/status.h"
#include "sampling/checks.h"

namespace hrb {

// One reading of the aggregate "cpu" line, in kernel ticks since boot.
struct CpuCounters {
  // user, nice, system, idle, iowait, irq, softirq, steal, guest, guest_nice
  uint64_t counters[10] = {};
  // The sum less guest and guest_nice, which the kernel already counts
  // inside user and nice.
  uint64_t total = 0;

  uint64_t user() const { return counters[0]; }
};

Result<CpuCounters> parseCpuCounters(const FileText& text, const std::string& path);
Result<CpuCounters> readCpuCounters(const std::string& path);

// The user share between two readings in percent, raised to the next
// hundredth; NaN when no tick passed.
double cpuUtilisation(const CpuCounters& before, const CpuCounters& after);

Status runCpuCheck(const CheckEnv& env);
void cpuCheck();

}  // namespace hrb
