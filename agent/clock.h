// The clocks and sleeping, behind one seam so that tests can move time on
// without waiting for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace hrb {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime wallNow() = 0;
  virtual MonoTime monoNow() = 0;
  // Sleeps are the only way the agent waits: timed condition-variable waits
  // are avoided on purpose, since they hang under a faked monotonic clock.
  virtual void sleepUntil(MonoTime t) = 0;
  virtual void sleepFor(std::chrono::nanoseconds d) = 0;

  // From now on, until the next wake, a set of the wall clock ends
  // sleepUntilOrWallSet early. Called before the wall clock is read for a
  // plan, so that no set between the reading and the sleep goes unseen.
  // Gives whether the watch is armed: only then may a job sleep past ticks
  // at which its pattern cannot match.
  virtual bool watchWallClock() { return false; }
  // Sleeps until t; gives false when it woke early because the wall clock
  // was set, or because the watch broke and the sleeper must plan again.
  virtual bool sleepUntilOrWallSet(MonoTime t) {
    sleepUntil(t);
    return true;
  }

  static Clock& system();
};

// The broken-down local time used by the schedule and the log lines.
struct LocalTime {
  int year, month, day, hour, minute, second, weekday;
};

// Converts in the process's local zone, which is settled once by
// settleLocalZone() before any thread starts. `utcOffset`, when given,
// receives the zone's offset east of UTC at t, in seconds.
LocalTime toLocal(WallTime t, long* utcOffset = nullptr);
LocalTime toUtc(WallTime t);

// The broken-down time `seconds` after 1970-01-01 00:00:00 on the proleptic
// Gregorian calendar, with no zone: what gmtime_r gives, by arithmetic alone.
LocalTime civilTime(int64_t seconds);

// "YYYY-MM-DD hh:mm:ss" of a broken-down time.
std::string formatDateTime(const LocalTime& t);

// Decides the zone from the value of TZ (nullopt when TZ is unset) and gives
// the TZ text that makes the C library use exactly that zone: unset stays
// unset (the system zone file), an empty value and "UTC" mean UTC, a leading
// ':' is ignored, an absolute path names a zone file, any other value names
// a zone of the zone database; a zone that cannot be loaded means UTC.
std::optional<std::string> resolveZone(const std::optional<std::string>& tz,
                                       const std::string& zoneinfoDir = "/usr/share/zoneinfo");

// Applies resolveZone to the process environment once; call before threads.
void settleLocalZone();

}  // namespace hrb
