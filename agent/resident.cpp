#include "agent/resident.h"

#include <malloc.h>

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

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
  static std::atomic<int> running{0};
  running.fetch_add(1);
  std::exception_ptr failure;
  auto guarded = [&] {
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
  };
  // The run has a thread of its own that ends with it. glibc keeps a cache
  // of small freed chunks per thread, which no trim can hand back while the
  // thread lives: a connection's worth of them per job thread, scattered
  // over the heap, pinned a page each and moved on as the heap's layout
  // drifted, so the resident set crept up for days. A thread's exit returns
  // its cache to the heap, and its stack to the system. When no thread can
  // be had, the run happens here, as before.
  bool ran = false;
  try {
    std::thread runner(guarded);
    runner.join();
    ran = true;
  } catch (const std::system_error&) {
  }
  if (!ran) guarded();
  // A run that failed (the schedule retries it) still counts as ended.
  if (running.fetch_sub(1) == 1) malloc_trim(0);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace hrb
