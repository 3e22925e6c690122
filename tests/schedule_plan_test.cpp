// The planned sleep of a job's task against waking every second: for the
// same clock history, the same grid points must run the job.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <functional>
#include <random>

#include "agent/schedule.h"
#include "tests/testutil.h"

namespace hrb::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Step {
  nanoseconds at;     // monotonic time after the start of the scenario
  nanoseconds shift;  // added to the wall clock
};

// A fake clock whose wall clock is set at scripted moments. When it
// notifies, a set while the watch is armed ends the current or next sleep
// early, as the kernel's cancel-on-set timer does.
class ScriptedClock : public FakeClock {
 public:
  // With `failEvery` n > 0, every n-th arming of the watch fails, as a
  // timer the kernel refuses to arm would. Every wake of the task comes
  // `late` after the time it asked for, as on an overloaded machine. A slew
  // moves both clocks alike, as Linux has it, so it needs no script.
  ScriptedClock(WallTime wall, bool notify, std::vector<Step> steps, int failEvery = 0,
                nanoseconds late = {})
      : FakeClock(wall),
        origin_(mono),
        notify_(notify),
        steps_(std::move(steps)),
        failEvery_(failEvery),
        late_(late) {}

  bool watchWallClock() override {
    if (!notify_ || (failEvery_ > 0 && ++armings_ % failEvery_ == 0)) {
      armed_ = false;
      return false;
    }
    armed_ = true;
    cancelled_ = false;
    return true;
  }
  void sleepUntil(MonoTime t) override { moveTo(t, false); }
  void sleepFor(nanoseconds d) override { moveTo(mono + d, false); }
  bool sleepUntilOrWallSet(MonoTime t) override {
    ++wakes;
    if (!moveTo(t + late_, notify_)) return true;
    armed_ = false;
    cancelled_ = false;
    return false;
  }

  int wakes = 0;

 private:
  // Moves on to t, applying the steps on the way; stops at a step that
  // cancels an armed watch when `stopOnCancel`. Gives whether it stopped.
  bool moveTo(MonoTime t, bool stopOnCancel) {
    if (stopOnCancel && cancelled_) return true;
    while (next_ < steps_.size() && origin_ + steps_[next_].at <= t) {
      const Step& s = steps_[next_++];
      if (origin_ + s.at > mono) advance(origin_ + s.at - mono);
      wall += std::chrono::duration_cast<WallTime::duration>(s.shift);
      if (armed_) cancelled_ = true;
      if (stopOnCancel && cancelled_) return true;
    }
    if (t > mono) advance(t - mono);
    return false;
  }

  const MonoTime origin_;
  const bool notify_;
  std::vector<Step> steps_;
  size_t next_ = 0;
  bool armed_ = false;
  bool cancelled_ = false;
  const int failEvery_;
  const nanoseconds late_;
  int armings_ = 0;
};

struct Scenario {
  ClockPattern pattern;
  WallTime start;
  nanoseconds span;
  nanoseconds runTime;
  std::vector<Step> steps;
  int failEvery = 0;   // see ScriptedClock
  nanoseconds late{};  // see ScriptedClock
};

struct Outcome {
  std::vector<WallTime> runs;
  int wakes;
};

Outcome drive(const Scenario& s, bool plan) {
  ScriptedClock clock(s.start, plan, s.steps, s.failEvery, s.late);
  Job job(1, clock);
  job.set(Job::Field::Second, s.pattern.second);
  job.set(Job::Field::Minute, s.pattern.minute);
  job.set(Job::Field::Hour, s.pattern.hour);
  job.set(Job::Field::Day, s.pattern.day);
  job.set(Job::Field::Weekday, s.pattern.weekday);
  job.set(Job::Field::Month, s.pattern.month);
  Outcome out;
  const MonoTime end = clock.mono + s.span;
  job.run(
      [&] {
        // A planned task may sleep past the end of the span to its next
        // match: only runs within the span are compared.
        if (clock.mono <= end) out.runs.push_back(clock.wall);
        clock.sleepFor(s.runTime);
      },
      [&] { return clock.mono < end; }, clock.mono);
  out.wakes = clock.wakes;
  return out;
}

std::string describe(const Scenario& s) {
  std::string d = "pattern second " + std::to_string(s.pattern.second) + " minute " +
                  std::to_string(s.pattern.minute) + ", start " + formatDateTime(toUtc(s.start)) +
                  ", span " + std::to_string(s.span.count() / 1000000) + " ms, run " +
                  std::to_string(s.runTime.count() / 1000000) + " ms, late " +
                  std::to_string(s.late.count() / 1000000) + " ms, steps";
  for (const Step& st : s.steps)
    d += " (" + std::to_string(st.at.count() / 1000000) +
         " ms: " + std::to_string(st.shift.count() / 1000000) + " ms)";
  return d;
}

void expectSameRuns(const Scenario& s, const char* what) {
  SCOPED_TRACE(describe(s));
  Outcome every = drive(s, false);
  Outcome planned = drive(s, true);
  ASSERT_EQ(planned.runs.size(), every.runs.size()) << what;
  for (size_t i = 0; i < every.runs.size(); ++i)
    EXPECT_EQ(planned.runs[i], every.runs[i]) << what << ", run " << i;
}

ClockPattern at(int second, int minute = -1, int hour = -1) {
  ClockPattern p;
  p.second = second;
  p.minute = minute;
  p.hour = hour;
  return p;
}

TEST(SchedulePlan, SameRunsAsWakingEverySecondInTheKnownCases) {
  const WallTime noon = utc(2026, 1, 1, 12, 0, 0, 400);
  const Scenario cases[] = {
      {at(0), noon, seconds(185), {}, {}},
      {at(0), utc(2026, 1, 1, 12, 0, 59, 700), seconds(125), {}, {}},
      {at(0), noon, seconds(185), milliseconds(2500), {}},
      {at(0), noon, seconds(185), seconds(61), {}},
      {ClockPattern{}, noon, seconds(20), milliseconds(2400), {}},
      {at(0), noon, seconds(200), {}, {{seconds(90), -seconds(40)}}},
      {at(0), noon, seconds(200), {}, {{seconds(110), seconds(20)}}},
      {at(0, 8, 8), utc(2026, 3, 1, 8, 0, 0, 250), std::chrono::hours(49), {}, {}},
      {at(0, 8, 8),
       utc(2026, 3, 1, 8, 0, 0, 250),
       std::chrono::hours(2),
       {},
       {{std::chrono::minutes(30), -std::chrono::hours(1)}}},
      {at(0, 8, 8),
       utc(2026, 3, 1, 7, 59, 0, 250),
       std::chrono::hours(3),
       {},
       {{seconds(60), std::chrono::hours(1)}}},
      // A step during a run, while the task is not asleep.
      {at(0), noon, seconds(300), seconds(30), {{seconds(75), -seconds(50)}}},
      // A watch that cannot be armed, always or at times, around steps.
      {at(0), noon, seconds(200), {}, {{seconds(90), -seconds(40)}}, 1},
      {at(0), noon, seconds(200), {}, {{seconds(110), seconds(20)}}, 2},
  };
  int i = 0;
  for (const Scenario& s : cases) expectSameRuns(s, ("case " + std::to_string(i++)).c_str());
}

TEST(SchedulePlan, SameRunsWithLateWakesAtTwoWakesAMinute) {
  // Each wake late by `lateMs`, the grid at `ms` into its second. Waking
  // every second, a late tick before second 0 is handled in second 0 and
  // runs the job: the plan must wake for it too, and for no other.
  struct Case {
    int ms;
    int lateMs;
  } cases[] = {{850, 200}, {700, 350}, {400, 700}, {400, 0},  {950, 0},
               {990, 0},   {0, 0},     {0, 999},   {50, 980}, {999, 10}};
  for (const Case& c : cases) {
    Scenario s{at(0), utc(2026, 1, 1, 12, 0, 0, c.ms), std::chrono::minutes(10), {}, {}};
    s.late = milliseconds(c.lateMs);
    SCOPED_TRACE(describe(s));
    Outcome every = drive(s, false);
    Outcome planned = drive(s, true);
    EXPECT_GE(every.runs.size(), 9u);
    EXPECT_EQ(planned.runs, every.runs);
    EXPECT_GT(every.wakes, 10 * 50);
    EXPECT_LE(planned.wakes, 10 * 2 + 2);
  }
}

TEST(SchedulePlan, SameRunsAcrossDaylightSavingChanges) {
  // Zone offsets change without any set of the wall clock; the plan reads
  // local time through the zone, so it sees them coming.
  setenv("TZ", ":/usr/share/zoneinfo/Europe/Berlin", 1);
  tzset();
  const Scenario cases[] = {
      {at(0), utc(2026, 3, 29, 0, 50, 0, 300), std::chrono::hours(1), {}, {}},
      {at(0, 30, 2), utc(2026, 3, 28, 0, 0, 0, 300), std::chrono::hours(50), {}, {}},
      {at(0, 30, 2), utc(2026, 10, 24, 0, 0, 0, 300), std::chrono::hours(50), {}, {}},
      {at(0, 8, 8), utc(2026, 10, 24, 0, 0, 0, 300), std::chrono::hours(50), {}, {}},
  };
  int i = 0;
  for (const Scenario& s : cases) expectSameRuns(s, ("dst case " + std::to_string(i++)).c_str());
  Outcome autumn = drive(cases[2], true);
  EXPECT_EQ(autumn.runs.size(), 4u) << "02:30 comes twice on the night the clocks go back";
  setenv("TZ", "UTC0", 1);
  tzset();
}

TEST(SchedulePlan, SameRunsForRandomClockHistories) {
  std::mt19937 rng(1215);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 300; ++round) {
    Scenario s;
    s.pattern.second = pick(0, 4) == 0 ? -1 : pick(0, 59);
    s.pattern.minute = pick(0, 2) == 0 ? pick(0, 59) : -1;
    s.start =
        utc(2026, pick(1, 12), pick(1, 28), pick(0, 23), pick(0, 59), pick(0, 59), pick(0, 999));
    s.span = seconds(pick(60, 3 * 3600));
    s.runTime = pick(0, 3) == 0 ? milliseconds(pick(0, 70000)) : milliseconds(pick(0, 50));
    for (int n = pick(0, 4); n > 0; --n)
      s.steps.push_back({seconds(pick(1, static_cast<int>(s.span.count() / 1000000000))) +
                             milliseconds(pick(0, 999)),
                         milliseconds(pick(-3600000, 3600000))});
    std::sort(s.steps.begin(), s.steps.end(),
              [](const Step& a, const Step& b) { return a.at < b.at; });
    // Now and then the watch cannot be armed: the task must then wake
    // every tick rather than sleep through a set it cannot see.
    s.failEvery = pick(0, 3) == 0 ? pick(1, 5) : 0;
    // Late wakes where no set comes: a set wakes the planned task at once,
    // while a task waking every second would see it only at its late wake,
    // so across a set the two may differ by the tick that was due.
    if (s.steps.empty() && pick(0, 1) == 0) s.late = milliseconds(pick(0, 999));
    expectSameRuns(s, ("random scenario " + std::to_string(round)).c_str());
  }
}

TEST(SchedulePlan, FirstPossibleMatchLooksAheadWithinTheHorizon) {
  const WallTime t0 = utc(2026, 1, 1, 12, 0, 10);
  auto wallAt = [&](int64_t g) { return t0 + seconds(g); };
  EXPECT_EQ(firstPossibleMatch(at(0), 0, wallAt), 50);
  EXPECT_EQ(firstPossibleMatch(at(15), 0, wallAt), 5);
  EXPECT_EQ(firstPossibleMatch(ClockPattern{}, 7, wallAt), 8);
  EXPECT_EQ(firstPossibleMatch(at(0, 8, 8), 0, wallAt), 901) << "beyond the horizon";
}

TEST(SchedulePlan, CivilTimeIsWhatGmtimeGives) {
  std::vector<int64_t> seconds = {0,
                                  -1,
                                  86399,
                                  86400,
                                  -86400,
                                  951782400 /* 2000-02-29 */,
                                  951868799,
                                  4107542399 /* 2100-02-28 23:59:59 */,
                                  4107542400,
                                  253402300799 /* 9999 */,
                                  -2208988800 /* 1900-01-01 */,
                                  -62135596800 /* 0001-01-01 */};
  std::mt19937_64 rng(1216);
  std::uniform_int_distribution<int64_t> any(-4000000000LL, 8000000000LL);
  for (int i = 0; i < 20000; ++i) seconds.push_back(any(rng));
  for (int64_t s : seconds) {
    const time_t t = static_cast<time_t>(s);
    struct tm tm {};
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    const LocalTime c = civilTime(s);
    const LocalTime want{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                         tm.tm_min,         tm.tm_sec,     tm.tm_wday};
    ASSERT_EQ(formatDateTime(c), formatDateTime(want)) << s;
    ASSERT_EQ(c.weekday, want.weekday) << s;
  }
}

// The plan's answer by its definition: every tick looked up in the zone.
int64_t matchTickByTick(const ClockPattern& p, int64_t current,
                        const std::function<WallTime(int64_t)>& wallAt) {
  for (int64_t g = current + 1; g <= current + 900; ++g) {
    const LocalTime t = toLocal(wallAt(g));
    if ((p.second == -1 || p.second == t.second) && (p.minute == -1 || p.minute == t.minute) &&
        (p.hour == -1 || p.hour == t.hour) && (p.day == -1 || p.day == t.day) &&
        (p.weekday == -1 || p.weekday == t.weekday) && (p.month == -1 || p.month == t.month))
      return g;
  }
  return current + 901;
}

TEST(SchedulePlan, FirstPossibleMatchAcrossZoneOffsetChanges) {
  // Each zone's changes in 2026, found by bisection, and horizons that
  // start before, across and after each: whole hours (Berlin), half an
  // hour (Lord Howe), a zone half an hour off the hour (St John's).
  for (const char* zone : {"Europe/Berlin", "Australia/Lord_Howe", "America/St_Johns"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", (std::string(":/usr/share/zoneinfo/") + zone).c_str(), 1);
    tzset();
    auto offsetAt = [](WallTime t) {
      long offset = 0;
      toLocal(t, &offset);
      return offset;
    };
    std::vector<WallTime> changes;
    for (WallTime t = utc(2026, 1, 1, 0, 0, 0); t < utc(2027, 1, 1, 0, 0, 0);
         t += std::chrono::hours(1)) {
      WallTime lo = t;
      WallTime hi = t + std::chrono::hours(1);
      if (offsetAt(lo) == offsetAt(hi)) continue;
      while (hi - lo > seconds(1)) {
        const WallTime mid = lo + (hi - lo) / 2;
        (offsetAt(mid) == offsetAt(lo) ? lo : hi) = mid;
      }
      changes.push_back(std::chrono::time_point_cast<seconds>(hi));
    }
    ASSERT_EQ(changes.size(), 2u);
    for (WallTime change : changes) {
      std::vector<ClockPattern> patterns = {ClockPattern{}, at(0), at(30)};
      for (int minutes : {-7, -1, 1, 7}) {
        const LocalTime l = toLocal(change + std::chrono::minutes(minutes));
        patterns.push_back(at(l.second, l.minute, l.hour));
        patterns.push_back(at(0, l.minute));
      }
      for (int k = -20; k <= 20; ++k) {
        const WallTime t0 = change + seconds(61 * k) + milliseconds(300);
        auto wallAt = [&](int64_t g) { return t0 + seconds(g); };
        for (const ClockPattern& p : patterns)
          ASSERT_EQ(firstPossibleMatch(p, 0, wallAt), matchTickByTick(p, 0, wallAt))
              << formatDateTime(toUtc(t0)) << " UTC, pattern " << p.second << " " << p.minute << " "
              << p.hour;
      }
    }
  }
  setenv("TZ", "UTC0", 1);
  tzset();
}

}  // namespace
}  // namespace hrb::test
