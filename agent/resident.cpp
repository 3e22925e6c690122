#include "agent/resident.h"

#include <malloc.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>

#include <atomic>

namespace hrb {

namespace {

constexpr char kTunables[] = "GLIBC_TUNABLES";
constexpr char kCacheCount[] = "glibc.malloc.tcache_count=";

}  // namespace

std::optional<std::string> tunablesWithoutThreadCache(const std::optional<std::string>& current) {
  const std::string off = std::string(kCacheCount) + "0";
  if (!current || current->empty()) return off;
  // Tunables are name=value pairs joined by ':'.
  const std::string pairs = ":" + *current;
  if (pairs.find(std::string(":") + kCacheCount) != std::string::npos) return std::nullopt;
  return *current + ":" + off;
}

void restartWithoutThreadCache(char** argv) {
  // Each job thread keeps the chunks it freed last in a cache of its own,
  // up to seven of each small size: a connection's worth of them, spread
  // over the heap, each pinning a page that no trim can hand back while the
  // thread lives, and moving on as the heap's layout drifts, so that the
  // resident set crept up for days. The runs are a few milliseconds a
  // minute; the cache saves them nothing worth that.
  //
  // A program started in secure mode (set-user-ID, file capabilities, some
  // security-module transitions) has such tunables struck from its
  // environment by glibc: started again, it would find the cache on again,
  // and again, for ever. It keeps the cache instead.
  if (getauxval(AT_SECURE) != 0) return;
  const char* set = std::getenv(kTunables);
  const std::optional<std::string> current = set ? std::optional<std::string>(set) : std::nullopt;
  const std::optional<std::string> wanted = tunablesWithoutThreadCache(current);
  if (!wanted || ::setenv(kTunables, wanted->c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // No new start (no /proc, say): carry on as started, environment and all.
  if (current)
    ::setenv(kTunables, current->c_str(), 1);
  else
    ::unsetenv(kTunables);
}

void settleProcessMemory() {
  // One malloc arena for all threads: each job thread would otherwise get an
  // arena of its own, whose touched pages stay resident between the runs
  // that need them once a minute. The runs last milliseconds, so they
  // rarely meet on the arena's lock.
  mallopt(M_ARENA_MAX, 1);
}

void runThenRelease(const std::function<void()>& job) {
  // Connections come and go every minute; the pages they freed would
  // otherwise sit dirty in the heap until the next run. Only the last run of
  // the minute's burst trims: the runs still going would fault the same
  // pages straight back.
  // A run that throws (the schedule retries it) still counts as ended.
  static std::atomic<int> running{0};
  struct Ended {
    ~Ended() {
      if (running.fetch_sub(1) == 1) malloc_trim(0);
    }
  };
  running.fetch_add(1);
  Ended ended;
  job();
}

}  // namespace hrb
