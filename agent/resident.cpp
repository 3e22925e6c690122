#include "agent/resident.h"

#include <malloc.h>

#include <atomic>

namespace hrb {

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
