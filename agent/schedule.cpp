#include "agent/schedule.h"

#include "agent/io.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

namespace hrb {

namespace {

constexpr std::chrono::seconds kTick{1};
constexpr std::chrono::seconds kRetryDelay{5};
// At most this many ticks are planned ahead.
constexpr int64_t kPlanningHorizon = 900;

int fieldOf(const LocalTime& t, int index) {
  switch (index) {
    case 0:
      return t.second;
    case 1:
      return t.minute;
    case 2:
      return t.hour;
    case 3:
      return t.day;
    case 4:
      return t.weekday;
    default:
      return t.month;
  }
}

[[noreturn]] void dieOfEscapedFailure(const std::string& what) {
  std::string report = "panic: job failed twice in a row: " + what + "\n";
  writeAllWithin(2, report, kStreamWriteLimit);
  std::_Exit(2);
}

// The first tick after `current` that waking every second could handle in
// a matching second. On Linux the monotonic clock that the ticks stand on
// is slewed together with the wall clock; only a set or a resume parts
// them, and the watch wakes the task for those. So a tick falls at its
// expected wall time and may be handled up to a second late: the tick in
// the second before a match can run the job too, and is the one to wake
// for.
//
// For example, with the grid 0.4 s into each second, the pattern second 0
// and the tick at 12:00:10.4 just handled, the first matching second from
// the next tick's on is 12:01:00. The tick at 12:00:59.4, woken 0.7 s late,
// would be handled at 12:01:00.1 and run the job, so the task sleeps to
// it, 49 ticks on; woken in time, it finds no match and handles the tick
// at 12:01:00.4 next.
int64_t firstTickThatMayMatch(const ClockPattern& pattern, int64_t current,
                              const std::function<WallTime(int64_t)>& wallAt) {
  const WallTime base = std::chrono::floor<std::chrono::seconds>(wallAt(current + 1));
  const int64_t i =
      firstPossibleMatch(pattern, 0, [&](int64_t g) { return base + (g - 1) * kTick; });
  const WallTime second = base + (i - 1) * kTick;
  // The first tick whose wall time is past the start of the second before.
  const auto ahead = (second - kTick) - wallAt(current);
  return current + (ahead < ahead.zero() ? 1 : ahead / kTick + 1);
}

}  // namespace

bool patternMatches(const ClockPattern& p, Clock& clock) {
  const int fields[] = {p.second, p.minute, p.hour, p.day, p.weekday, p.month};
  for (int i = 0; i < 6; ++i) {
    if (fields[i] == -1) continue;
    if (fields[i] != fieldOf(toLocal(clock.wallNow()), i)) return false;
  }
  return true;
}

void Job::set(Field field, int value) {
  switch (field) {
    case Field::Second:
      pattern_.second = value;
      break;
    case Field::Minute:
      pattern_.minute = value;
      break;
    case Field::Hour:
      pattern_.hour = value;
      break;
    case Field::Day:
      pattern_.day = value;
      break;
    case Field::Weekday:
      pattern_.weekday = value;
      break;
    case Field::Month:
      pattern_.month = value;
      break;
  }
}

Status Job::start(std::function<void()> fn) {
  const MonoTime start = clock_.monoNow();
  try {
    std::thread([this, fn = std::move(fn), start] {
      run(
          fn, [] { return true; }, start);
    }).detach();
  } catch (const std::system_error& e) {
    return Status::error("cannot start job " + std::to_string(id_) + ": " +
                         systemErrorText(e.code().value()));
  }
  return Status();
}

void Job::run(const std::function<void()>& fn, const std::function<bool()>& keepGoing,
              MonoTime start) {
  // Ticks stand on the grid start + k seconds. A tick that falls due while
  // the job runs waits (only one does; later ones are dropped) and is handled
  // right after the run; a sleep that overshoots moves on to the latest grid
  // point instead of catching up in a burst.
  //
  // Where the clock can report wall-clock sets, the task does not wake for
  // ticks at which the pattern cannot match: it sleeps to the first tick
  // that could be handled in a matching second, allowing for a wake up to
  // a second late (so the tick before a match is always handled), plans
  // again there, and a set of the wall clock wakes it to plan again. Which ticks run the job, and
  // in which second, is then the same as waking every second.
  auto gridIndex = [&](MonoTime t) { return static_cast<int64_t>((t - start) / kTick); };
  int64_t next = 1;
  int64_t handled = 0;
  while (keepGoing()) {
    if (!clock_.sleepUntilOrWallSet(start + next * kTick)) {
      // The plan was made on a wall clock that no longer holds: from the
      // first grid point not yet past, every tick counts again. A tick that
      // was already due (one waiting after a run) stays due.
      clock_.watchWallClock();
      const MonoTime now = clock_.monoNow();
      int64_t due = gridIndex(now);
      if (start + due * kTick < now) ++due;
      next = std::min(next, std::max(handled + 1, due));
      continue;
    }
    int64_t current = std::max(next, gridIndex(clock_.monoNow()));
    handled = current;
    if (patternMatches(pattern_, clock_)) runJob(fn);
    int64_t passed = gridIndex(clock_.monoNow());
    if (passed > current) {
      next = passed;  // a tick fell due during the run and waits
      continue;
    }
    next = current + 1;
    if (clock_.watchWallClock()) {
      const MonoTime mono = clock_.monoNow();
      const WallTime wall = clock_.wallNow();
      auto wallAt = [&](int64_t g) { return wall + ((start + g * kTick) - mono); };
      next = std::max(next, firstTickThatMayMatch(pattern_, current, wallAt));
    }
  }
}

int64_t firstPossibleMatch(const ClockPattern& p, int64_t current,
                           const std::function<WallTime(int64_t)>& wallAt) {
  const int fields[] = {p.second, p.minute, p.hour, p.day, p.weekday, p.month};
  const int64_t first = current + 1;
  const int64_t last = current + kPlanningHorizon;
  // Zones change their offset a few times a year at most, and never twice
  // within a horizon: one offset at both of its ends holds all through it,
  // and local time is then calendar arithmetic on the shifted seconds. Only
  // a horizon that holds a change looks every tick up in the zone.
  long firstOffset = 0;
  long lastOffset = 0;
  toLocal(wallAt(first), &firstOffset);
  toLocal(wallAt(last), &lastOffset);
  const bool oneOffset = firstOffset == lastOffset;
  for (int64_t g = first; g <= last; ++g) {
    const WallTime wall = wallAt(g);
    const LocalTime t = oneOffset
                            ? civilTime(std::chrono::system_clock::to_time_t(wall) + firstOffset)
                            : toLocal(wall);
    bool match = true;
    for (int i = 0; i < 6 && match; ++i) match = fields[i] == -1 || fields[i] == fieldOf(t, i);
    if (match) return g;
  }
  return last + 1;
}

void Job::runJob(const std::function<void()>& fn) {
  try {
    fn();
    return;
  } catch (...) {
  }
  clock_.sleepFor(kRetryDelay);
  try {
    fn();
  } catch (const std::exception& e) {
    dieOfEscapedFailure(e.what());
  } catch (...) {
    dieOfEscapedFailure("unknown failure");
  }
}

Result<std::unique_ptr<Schedule>> Schedule::create(int declaredSize, Clock& clock) {
  if (declaredSize > kMaxSize) return Status::error("job set size overlength");
  return std::unique_ptr<Schedule>(new Schedule(clock));
}

Result<Job*> Schedule::every() {
  std::lock_guard<std::mutex> lock(mu_);
  if (jobs_.size() >= static_cast<size_t>(kMaxSize)) return Status::error("pending set is full");
  int64_t id = nextId_++;
  auto job = std::make_unique<Job>(id, clock_);
  Job* raw = job.get();
  jobs_.emplace(id, std::move(job));
  return raw;
}

}  // namespace hrb
