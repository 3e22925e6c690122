#include "agent/clock.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace hrb {

namespace {

class SystemClock final : public Clock {
 public:
  WallTime wallNow() override { return std::chrono::system_clock::now(); }
  MonoTime monoNow() override { return std::chrono::steady_clock::now(); }
  void sleepUntil(MonoTime t) override { std::this_thread::sleep_until(t); }
  void sleepFor(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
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

LocalTime toLocal(WallTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fromTm(tm);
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
