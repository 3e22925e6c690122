// How the resident process holds memory: it sleeps all but a few milliseconds
// of every minute, so what it keeps between runs is its real cost.
#pragma once

#include <functional>

namespace hrb {

// Once at start-up, before any thread or database connection exists.
void settleProcessMemory();

// Runs one job and, if no other run is still going, hands the heap's free
// pages back to the system.
void runThenRelease(const std::function<void()>& job);

}  // namespace hrb
