// A clock-field job schedule: every job has its own thread that wakes on a
// one-second grid of the monotonic clock and runs the job when the local wall
// clock matches the job's pattern.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "agent/clock.h"
#include "agent/status.h"

namespace hrb {

// Fields hold -1 for "any value". Evaluated in this order.
struct ClockPattern {
  int second = -1;
  int minute = -1;
  int hour = -1;
  int day = -1;
  int weekday = -1;  // 0 = Sunday
  int month = -1;    // 1 = January
};

// Reads the wall clock afresh for every field that is not -1, so a field is
// always judged by the clock at the moment it is looked at.
bool patternMatches(const ClockPattern& pattern, Clock& clock);

// The first grid point after `current`, within a planning horizon, whose
// expected wall time (wallAt) matches the pattern in local time; one past
// the horizon when none does.
int64_t firstPossibleMatch(const ClockPattern& pattern, int64_t current,
                           const std::function<WallTime(int64_t)>& wallAt);

class Job {
 public:
  enum class Field { Second, Minute, Hour, Day, Weekday, Month };

  Job(int64_t id, Clock& clock) : id_(id), clock_(clock) {}

  int64_t id() const { return id_; }
  void set(Field field, int value);
  const ClockPattern& pattern() const { return pattern_; }

  // Starts the job's own thread and returns at once; the first tick falls due
  // one second from now. Fails when the system refuses the thread.
  Status start(std::function<void()> fn);

  // The job's task, ticking on the grid `start` + k seconds, k >= 1. Runs
  // until keepGoing() gives false, which only tests do; started jobs never
  // end. Exposed so tests can drive it on a fake clock.
  void run(const std::function<void()>& fn, const std::function<bool()>& keepGoing, MonoTime start);

 private:
  void runJob(const std::function<void()>& fn);

  const int64_t id_;
  Clock& clock_;
  ClockPattern pattern_;
};

class Schedule {
 public:
  static constexpr int kMaxSize = 10000;

  // Fails with "job set size overlength" for a declared size over kMaxSize.
  static Result<std::unique_ptr<Schedule>> create(int declaredSize, Clock& clock);

  // Registers a repeating job with every field -1. Fails with "pending set is
  // full" once the table holds kMaxSize jobs. The job lives as long as the
  // schedule.
  Result<Job*> every();

 private:
  explicit Schedule(Clock& clock) : clock_(clock) {}

  Clock& clock_;
  std::mutex mu_;
  std::map<int64_t, std::unique_ptr<Job>> jobs_;  // guarded by mu_
  int64_t nextId_ = 1;                            // guarded by mu_
};

}  // namespace hrb
