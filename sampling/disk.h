// Disk usage of "/" and "/home", one row each.
#pragma once

#include <string>

#include "agent/status.h"
#include "sampling/checks.h"
#include "sampling/diskusage.h"

namespace hrb {

// Used / All * 100; 0 for a file system that could not be examined.
double diskUsageInPercent(const DiskStatus& d);

// "<label> Disk Percentage: ..., Total: ... GB, Avail: ... GB, Used: ... GB"
std::string diskInformation(const std::string& label, const DiskStatus& d);

Status runDiskCheck(const CheckEnv& env);
void diskCheck();

}  // namespace hrb
