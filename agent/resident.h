// How the resident process holds memory: it sleeps all but a few milliseconds
// of every minute, so what it keeps between runs is its real cost.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace hrb {

// The GLIBC_TUNABLES value under which glibc keeps no per-thread cache of
// freed chunks, given the current one (nullopt when unset); nullopt when
// the current value already says how big that cache is, ours or an
// operator's, and is left as it is.
std::optional<std::string> tunablesWithoutThreadCache(const std::optional<std::string>& current);

// First thing in main, before anything is allocated that the program keeps:
// when glibc's per-thread cache of freed chunks is on, starts the program
// again in place, with the same command line and name, with the cache off.
// glibc reads its tunables only when a program starts. Returns only when it
// did not (nothing to do, or the new start failed: the program then runs
// with the cache, as any program does).
void restartWithoutThreadCache();

// Once at start-up, before any thread or database connection exists.
void settleProcessMemory();

// Runs one job and, if no other run is still going, hands the heap's free
// pages back to the system.
void runThenRelease(const std::function<void()>& job);

}  // namespace hrb
