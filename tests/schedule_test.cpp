/*
 * Tests the job scheduler by running a Job on a FakeClock that keeps a wall time and a monotonic
 * time: patterns are matched against the wall time, and each drive lasts a set span of monotonic
 * time. Harness builds a job from a ClockPattern and records the wall stamp of every run. It can
 * make each run take time by advancing the clock, and it can step the wall clock between ticks
 * through onTick. The expectations fix when the first run falls, how ticks that pass during a long
 * run merge, how wall-clock steps repeat or skip a match, the single retry after a failure, and
 * the limits of Schedule's job table.
 */
#include "agent/schedule.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "tests/testutil.h"

namespace hrb::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Formats a wall time as its UTC date and time plus a three-digit millisecond suffix such as
// ".400", so the tests can see that runs keep the start's sub-second offset; buf holds the dot,
// three digits and the terminator.
std::string stamp(WallTime t) {
  auto ms = std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  char buf[8];
  std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(ms));
  return formatDateTime(toUtc(t)) + buf;
}

// Drives one job on the fake clock for `span` and gives the wall times of
// its runs. `onTick` may move the wall clock between ticks.
struct Harness {
  explicit Harness(WallTime start) : clock(start) {}

  // Sets all six pattern fields, then runs the job with two callbacks. The first is the job body:
  // it records the wall stamp and advances the clock by runTime, standing for a run of that
  // length. The second calls onTick and then reports whether the monotonic time is still before
  // start + span. Because span is measured on the monotonic clock, wall steps made in onTick
  // neither shorten nor stretch the drive.
  std::vector<std::string> drive(const ClockPattern& pattern, std::chrono::nanoseconds span,
                                 std::chrono::nanoseconds runTime = {},
                                 std::function<void(FakeClock&)> onTick = nullptr) {
    Job job(1, clock);
    job.set(Job::Field::Second, pattern.second);
    job.set(Job::Field::Minute, pattern.minute);
    job.set(Job::Field::Hour, pattern.hour);
    job.set(Job::Field::Day, pattern.day);
    job.set(Job::Field::Weekday, pattern.weekday);
    job.set(Job::Field::Month, pattern.month);
    std::vector<std::string> runs;
    const MonoTime end = clock.mono + span;
    job.run(
        [&] {
          runs.push_back(stamp(clock.wall));
          clock.advance(runTime);
        },
        [&] {
          if (onTick) onTick(clock);
          return clock.mono < end;
        },
        clock.mono);
    return runs;
  }

  FakeClock clock;
};

// Only the second is pinned to 0. The other fields keep ClockPattern's defaults, which the
// local-time test shows match any value, so the pattern fires once a minute.
ClockPattern everyMinute() {
  ClockPattern p;
  p.second = 0;
  return p;
}

// A start at 12:00:00.400 puts the ticks at whole seconds after it. Second 0 is first seen at
// 12:01:00.400, and the 125 s drive, ending at 12:02:05.400, holds two runs. From 12:00:59.700,
// the very next tick (12:01:00.700) already matches.
TEST(Schedule, FirstRunIsAtTheNextSecondZeroOnTheStartGrid) {
  Harness h(utc(2026, 1, 1, 12, 0, 0, 400));
  EXPECT_EQ(h.drive(everyMinute(), seconds(125)),
            (std::vector<std::string>{"2026-01-01 12:01:00.400", "2026-01-01 12:02:00.400"}));

  Harness late(utc(2026, 1, 1, 12, 0, 59, 700));
  EXPECT_EQ(late.drive(everyMinute(), seconds(3)),
            (std::vector<std::string>{"2026-01-01 12:01:00.700"}));
}

// Second 0 already matches at the start instant, yet the first run waits a full minute; the 61 s
// span ends just after it.
TEST(Schedule, NeverRunsWithinTheStartingSecond) {
  Harness h(utc(2026, 1, 1, 12, 0, 0, 0));
  EXPECT_EQ(h.drive(everyMinute(), seconds(61)),
            (std::vector<std::string>{"2026-01-01 12:01:00.000"}));
}

TEST(Schedule, LongRunLeavesOneWaitingTickHandledRightAfter) {
  // A job that matches every second and runs 2.4 s: ticks falling due during
  // a run collapse into one, handled at once when the run ends.
  Harness h(utc(2026, 1, 1, 12, 0, 0, 0));
  // Traced: the run at 01.000 ends at 03.400 after the 02 and 03 ticks have passed, so the next
  // run starts at once at 03.400 and lasts to 05.800. The same happens again at 05.800 and 08.200,
  // and the 9 s drive ends while that last run is going.
  EXPECT_EQ(h.drive(ClockPattern{}, milliseconds(9000), milliseconds(2400)),
            (std::vector<std::string>{"2026-01-01 12:00:01.000", "2026-01-01 12:00:03.400",
                                      "2026-01-01 12:00:05.800", "2026-01-01 12:00:08.200"}));
}

// The run ends at 12:01:02.900. The merged tick handled then sees second 2 and does nothing, and
// later ticks stay on the .400 grid.
TEST(Schedule, RunOfTwoAndAHalfSecondsKeepsTheMinuteRhythm) {
  Harness h(utc(2026, 1, 1, 12, 0, 0, 400));
  EXPECT_EQ(h.drive(everyMinute(), seconds(125), milliseconds(2500)),
            (std::vector<std::string>{"2026-01-01 12:01:00.400", "2026-01-01 12:02:00.400"}));
}

// A 61 s run from 12:01:00.400 ends at 12:02:01.400, after the 12:02:00.400 tick. The merged tick
// then sees second 1, so the next run is at 12:03:00.400.
TEST(Schedule, RunPastTheNextSecondZeroLosesThatMinute) {
  Harness h(utc(2026, 1, 1, 12, 0, 0, 400));
  EXPECT_EQ(h.drive(everyMinute(), seconds(185), seconds(61)),
            (std::vector<std::string>{"2026-01-01 12:01:00.400", "2026-01-01 12:03:00.400"}));
}

TEST(Schedule, WallClockStepsBackAndForward) {
  // Back across a second 0: that minute's run happens again.
  Harness back(utc(2026, 1, 1, 12, 0, 0, 400));
  bool stepped = false;
  auto stepBack = [&](FakeClock& c) {
    // At 12:01:30.400 the wall goes back to 12:00:50.400 and reads 12:01:00.400 again ten seconds
    // later, on the last tick of the 100 s drive.
    if (!stepped && c.wall >= utc(2026, 1, 1, 12, 1, 30)) {
      c.wall -= seconds(40);
      stepped = true;
    }
  };
  EXPECT_EQ(back.drive(everyMinute(), seconds(100), {}, stepBack),
            (std::vector<std::string>{"2026-01-01 12:01:00.400", "2026-01-01 12:01:00.400"}));

  // Forward across a second 0: that minute is skipped; ticks keep spacing.
  Harness fwd(utc(2026, 1, 1, 12, 0, 0, 400));
  stepped = false;
  auto stepForward = [&](FakeClock& c) {
    // At 12:01:50.400 the wall jumps to 12:02:10.400, so no tick reads second 0 that minute. The
    // 165 s of monotonic time then end at wall 12:03:05.400, just after the 12:03:00.400 run.
    if (!stepped && c.wall >= utc(2026, 1, 1, 12, 1, 50)) {
      c.wall += seconds(20);
      stepped = true;
    }
  };
  EXPECT_EQ(fwd.drive(everyMinute(), seconds(165), {}, stepForward),
            (std::vector<std::string>{"2026-01-01 12:01:00.400", "2026-01-01 12:03:00.400"}));
}

TEST(Schedule, DailyPatternAcrossClockChanges) {
  // Together the three fields match only 08:08:00. Forty-nine hours from 08:00:00.250 reach
  // 09:00:00.250 two days later, so three mornings run.
  ClockPattern daily;
  daily.second = 0;
  daily.minute = 8;
  daily.hour = 8;

  Harness plain(utc(2026, 3, 1, 8, 0, 0, 250));
  EXPECT_EQ(plain.drive(daily, std::chrono::hours(49)),
            (std::vector<std::string>{"2026-03-01 08:08:00.250", "2026-03-02 08:08:00.250",
                                      "2026-03-03 08:08:00.250"}));

  // Set back an hour at 08:30: 08:08:00 comes twice that day.
  Harness back(utc(2026, 3, 1, 8, 0, 0, 250));
  bool stepped = false;
  EXPECT_EQ(back.drive(daily, std::chrono::hours(2), {},
                       [&](FakeClock& c) {
                         // The 08:30:00.250 tick sets the wall to 07:30:00.250, so 08:08:00.250
                         // comes round again within the two hours.
                         if (!stepped && c.wall >= utc(2026, 3, 1, 8, 30, 0)) {
                           c.wall -= std::chrono::hours(1);
                           stepped = true;
                         }
                       }),
            (std::vector<std::string>{"2026-03-01 08:08:00.250", "2026-03-01 08:08:00.250"}));

  // Set forward an hour at 08:00: no 08:08:00 that day.
  Harness fwd(utc(2026, 3, 1, 7, 59, 0, 250));
  stepped = false;
  EXPECT_EQ(fwd.drive(daily, std::chrono::hours(3), {},
                      [&](FakeClock& c) {
                        // From 07:59:00.250, the 08:00:00.250 tick moves the wall to 09:00:00.250,
                        // past 08:08. The three hours end at wall 11:59:00.250, before the next
                        // morning's match.
                        if (!stepped && c.wall >= utc(2026, 3, 1, 8, 0, 0)) {
                          c.wall += std::chrono::hours(1);
                          stepped = true;
                        }
                      }),
            std::vector<std::string>{});
}

TEST(Schedule, PatternFieldsCompareWithLocalTime) {
  // 2024-05-06 was a Monday; 05:04 UTC is 10:34 in a zone half an hour off
  // the hour, so neither the minute nor the hour matches in UTC.
  setenv("TZ", ":/usr/share/zoneinfo/Asia/Kolkata", 1);
  tzset();
  FakeClock clock(utc(2024, 5, 6, 5, 4, 0));
  // The full match gives second, minute, hour, day, weekday and month in that order, with Monday
  // as 1 and May as 5. Each false case moves exactly one field away from it.
  struct Case {
    ClockPattern p;
    bool match;
  } cases[] = {
      {ClockPattern{}, true},
      {ClockPattern{0, 34, 10, 6, 1, 5}, true},
      {ClockPattern{1, -1, -1, -1, -1, -1}, false},
      {ClockPattern{0, 35, -1, -1, -1, -1}, false},
      {ClockPattern{-1, -1, 11, -1, -1, -1}, false},
      {ClockPattern{-1, -1, -1, 7, -1, -1}, false},
      {ClockPattern{-1, -1, -1, -1, 0, -1}, false},
      {ClockPattern{-1, -1, -1, -1, -1, 4}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(patternMatches(c.p, clock), c.match);
  // Restores UTC: the other tests build their times with utc() while patterns match local time, so
  // they need the two to agree.
  setenv("TZ", "UTC0", 1);
  tzset();
}

TEST(Schedule, FailureIsRetriedOnceAfterFiveSeconds) {
  // The run at 12:01:00 throws, the retry at 12:01:05 succeeds, and the schedule goes on at
  // 12:02:00 within the 70 s drive.
  Harness h(utc(2026, 1, 1, 12, 0, 59, 0));
  Job job(1, h.clock);
  job.set(Job::Field::Second, 0);
  std::vector<std::string> calls;
  const MonoTime end = h.clock.mono + seconds(70);
  job.run(
      [&] {
        calls.push_back(stamp(h.clock.wall));
        if (calls.size() == 1) throw std::runtime_error("transient");
      },
      [&] { return h.clock.mono < end; }, h.clock.mono);
  EXPECT_EQ(calls, (std::vector<std::string>{"2026-01-01 12:01:00.000", "2026-01-01 12:01:05.000",
                                             "2026-01-01 12:02:00.000"}));
}

TEST(ScheduleDeathTest, SecondFailureInARowEndsWithStatusTwo) {
  // Every call throws, so the 12:01:00 run and its retry both fail and the process exits with
  // status 2. EXPECT_EXIT runs this block in a child and looks for the exception text on its
  // stderr.
  EXPECT_EXIT(
      {
        FakeClock clock(utc(2026, 1, 1, 12, 0, 59, 0));
        Job job(1, clock);
        job.run([] { throw std::runtime_error("always"); }, [] { return true; }, clock.mono);
      },
      ::testing::ExitedWithCode(2), "always");
}

TEST(Schedule, TableLimits) {
  FakeClock clock(utc(2026, 1, 1, 0, 0, 0));
  // A size of 10001 is refused at creation, while 1000 is accepted.
  auto refused = Schedule::create(10001, clock);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "job set size overlength");

  auto schedule = Schedule::create(1000, clock);
  ASSERT_TRUE(schedule.ok());
  std::vector<int64_t> ids;
  // Ten thousand jobs are accepted even though the schedule was created with 1000, each with a
  // distinct id, and the next one is refused.
  for (int i = 0; i < 10000; ++i) {
    auto job = schedule.value()->every();
    ASSERT_TRUE(job.ok());
    ids.push_back(job.value()->id());
  }
  EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), ids.size());
  auto full = schedule.value()->every();
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "pending set is full");
}

}  // namespace
}  // namespace hrb::test
