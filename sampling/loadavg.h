// Load averages over 1, 5 and 15 minutes, stored as text with two decimals.
#pragma once

#include "agent/status.h"
#include "sampling/checks.h"

namespace hrb {

// getloadavg for three values; "failed to get loadavg" when it gives fewer.
Result<LoadAverages> readLoadAverages();

Status runLoadAverageCheck(const CheckEnv& env);
void loadAverageCheck();

}  // namespace hrb
