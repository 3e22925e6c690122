#include "agent/resident.h"

#include <malloc.h>

#include "sampling/db.h"

namespace hrb {

void settleProcessMemory() {
  // One malloc arena for all threads: each job thread would otherwise get an
  // arena of its own, whose touched pages stay resident between the runs
  // that need them once a minute. The checks take turns at the database, so
  // they rarely meet on the arena's lock.
  mallopt(M_ARENA_MAX, 1);
  configureSqliteLibrary();
}

void releaseFreeMemory() {
  // Connections come and go every minute; the pages they freed would
  // otherwise sit dirty in the heap until the next run. Faulting them back
  // costs a few microseconds a minute.
  malloc_trim(0);
}

}  // namespace hrb
