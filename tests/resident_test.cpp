#include "agent/resident.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace hrb::test {
namespace {

// A run's failure must reach the schedule, which retries it once and ends
// the process on the second: the run happens elsewhere, its exception may
// not stay there.
TEST(Resident, AFailedRunReachesTheCaller) {
  bool ran = false;
  try {
    runThenRelease([&] {
      ran = true;
      throw std::runtime_error("disk went away");
    });
    FAIL() << "the failure was swallowed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk went away");
  }
  EXPECT_TRUE(ran);
  bool again = false;
  runThenRelease([&] { again = true; });
  EXPECT_TRUE(again);  // done by the time the call returns
}

// Nothing a run leaves in its thread outlives it: glibc's per-thread cache
// of freed chunks lives there, and kept between runs it pins heap pages
// that no trim can return. Each run starts on a thread of its own.
TEST(Resident, EachRunHasAThreadOfItsOwn) {
  thread_local int runsOnThisThread = 0;
  const std::thread::id caller = std::this_thread::get_id();
  for (int run = 0; run < 2; ++run) {
    runThenRelease([&] {
      EXPECT_EQ(++runsOnThisThread, 1);
      EXPECT_NE(std::this_thread::get_id(), caller);
    });
  }
  EXPECT_EQ(runsOnThisThread, 0);
}

}  // namespace
}  // namespace hrb::test
