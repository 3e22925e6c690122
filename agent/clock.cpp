#include "agent/clock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace hrb {

namespace {

struct timespec toTimespec(std::chrono::nanoseconds d) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(d.count() / 1000000000);
  ts.tv_nsec = static_cast<long>(d.count() % 1000000000);
  return ts;
}

// Two timer descriptors per sleeping thread: one that fires at the
// monotonic target, and a wall-clock one armed far ahead with
// TFD_TIMER_CANCEL_ON_SET, which the kernel cancels (readable, ECANCELED)
// whenever the wall clock is set.
struct WallWatch {
  WallWatch()
      : mono(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)),
        wall(timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC)) {}
  ~WallWatch() {
    if (mono >= 0) ::close(mono);
    if (wall >= 0) ::close(wall);
  }
  bool ok() const { return mono >= 0 && wall >= 0 && !broken; }
  const int mono;
  const int wall;
  // A timer that could not be armed: from then on the thread sleeps
  // plainly and wakes every tick, which needs no watch.
  bool broken = false;
  // The wall-clock timer is armed and has not been seen to fire: every set
  // of the wall clock from now on still makes it readable.
  bool armed = false;
};

// Whether the cancel-on-set timer reports a set of the wall clock (read
// fails with ECANCELED). A timer that was readable, set or expired, is
// spent until the next watchWallClock().
bool wallWasSet(WallWatch& w, int timeoutMs) {
  struct pollfd p = {w.wall, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  w.armed = false;
  uint64_t expirations;
  return ::read(w.wall, &expirations, sizeof expirations) < 0 && errno == ECANCELED;
}

WallWatch& wallWatch() {
  thread_local WallWatch w;
  return w;
}

class SystemClock final : public Clock {
 public:
  WallTime wallNow() override { return std::chrono::system_clock::now(); }
  MonoTime monoNow() override { return std::chrono::steady_clock::now(); }
  void sleepUntil(MonoTime t) override { std::this_thread::sleep_until(t); }
  void sleepFor(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }

  bool watchWallClock() override {
    WallWatch& w = wallWatch();
    if (!w.ok()) return false;
    // A watch that has not fired since it was armed already sees every set
    // from now on; arming it again would cost a system call every wake. A
    // set it saw during a run is still pending and ends the next sleep at
    // once, which plans again.
    if (w.armed) return true;
    struct itimerspec far {};
    far.it_value.tv_sec = ::time(nullptr) + 10 * 365 * 86400;
    if (timerfd_settime(w.wall, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr) != 0)
      w.broken = true;
    else
      w.armed = true;
    return w.ok();
  }

  bool sleepUntilOrWallSet(MonoTime t) override {
    WallWatch& w = wallWatch();
    if (!w.ok()) {
      sleepUntil(t);
      return true;
    }
    // Armed relative to now rather than at an absolute time: libfaketime,
    // which the whole-process tests use, fakes the monotonic clock but does
    // not translate absolute timer expiries. Nor does it scale the limit of
    // the fortified ppoll that a hardened build calls, so the limit is this
    // timer rather than one of poll's. A target that is (nearly) due
    // needs no timer, only a look at the watch: a zero expiry would disarm.
    const auto remaining = t - monoNow();
    if (remaining < std::chrono::milliseconds(1)) {
      const bool set = wallWasSet(w, 0);
      if (!set) sleepUntil(t);
      return !set;
    }
    struct itimerspec at {};
    at.it_value = toTimespec(remaining);
    // A timer that cannot be armed would leave the poll below waiting for
    // ever: the sleeper is told to plan again, now without a watch.
    if (timerfd_settime(w.mono, 0, &at, nullptr) != 0) {
      w.broken = true;
      return false;
    }
    for (;;) {
      struct pollfd fds[2] = {{w.mono, POLLIN, 0}, {w.wall, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        w.broken = true;
        return false;
      }
      if ((fds[1].revents & POLLIN) && wallWasSet(w, 0)) {
        struct itimerspec off {};
        timerfd_settime(w.mono, 0, &off, nullptr);
        return false;
      }
      // Not read: arming the timer again for the next sleep resets its
      // count, and a read is a system call on every wake.
      if (fds[0].revents & POLLIN) return true;
    }
  }
};

LocalTime fromTm(const struct tm& tm) {
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     tm.tm_wday};
}

bool isZoneFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[4];
  ssize_t n = ::read(fd, magic, sizeof magic);
  ::close(fd);
  return n == 4 && std::memcmp(magic, "TZif", 4) == 0;
}

}  // namespace

Clock& Clock::system() {
  static SystemClock clock;
  return clock;
}

LocalTime toLocal(WallTime t, long* utcOffset) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  if (utcOffset) *utcOffset = tm.tm_gmtoff;
  return fromTm(tm);
}

LocalTime civilTime(int64_t seconds) {
  // Days and the second of the day, floored; then the civil date of a day
  // count, with years counted from March so that the leap day comes last.
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  const int64_t shifted = days + 719468;                        // from 0000-03-01
  const int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  const int64_t dayOfEra = shifted - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  const int month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  const int year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
  return LocalTime{year,
                   month,
                   day,
                   static_cast<int>(rest / 3600),
                   static_cast<int>(rest / 60 % 60),
                   static_cast<int>(rest % 60),
                   weekday};
}

LocalTime toUtc(WallTime t) {
  // to_time_t truncates toward zero; the agent's times are after 1970.
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fromTm(tm);
}

std::string formatDateTime(const LocalTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

std::optional<std::string> resolveZone(const std::optional<std::string>& tz,
                                       const std::string& zoneinfoDir) {
  const std::string utc = "UTC0";
  if (!tz) return std::nullopt;
  std::string name = *tz;
  if (!name.empty() && name[0] == ':') name.erase(0, 1);
  if (name.empty() || name == "UTC") return utc;
  if (name[0] == '/') return isZoneFile(name) ? ":" + name : utc;
  // A name must stay inside the zone database: no climbing out of it.
  if (name.find("..") != std::string::npos) return utc;
  std::string path = zoneinfoDir + "/" + name;
  return isZoneFile(path) ? ":" + path : utc;
}

void settleLocalZone() {
  const char* raw = std::getenv("TZ");
  std::optional<std::string> tz;
  if (raw) tz = raw;
  std::optional<std::string> resolved = resolveZone(tz);
  if (resolved) setenv("TZ", resolved->c_str(), 1);
  tzset();
}

}  // namespace hrb
