// How the resident process holds memory: it sleeps all but a few milliseconds
// of every minute, so what it keeps between runs is its real cost.
#pragma once

namespace hrb {

// Once at start-up, before any thread or database connection exists.
void settleProcessMemory();

// After each job run: hand the heap's free pages back to the system.
void releaseFreeMemory();

}  // namespace hrb
