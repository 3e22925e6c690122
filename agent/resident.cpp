#include "agent/resident.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>

#include <atomic>
#include <vector>

#include "agent/io.h"

namespace hrb {

namespace {

constexpr char kTunables[] = "GLIBC_TUNABLES";
constexpr char kCacheCount[] = "glibc.malloc.tcache_count=";
// Carries the process's name across the start in place: the kernel names a
// process after the file that execve was given, and that is /proc/self/exe.
constexpr char kNameCarrier[] = "HRB_AGENT_COMM";

// The command line as the kernel received it. Started through the dynamic
// loader ("ld.so /usr/sbin/hrb-agent -l x.log"), argv is what the loader
// handed the program, while /proc/self/exe is the loader: only the whole
// command line starts the agent again through it.
std::vector<std::string> kernelCommandLine() {
  std::vector<std::string> args;
  const int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return args;
  std::string all;
  const int err = readAll(fd, all);
  ::close(fd);
  if (err != 0) return args;
  size_t from = 0;
  while (from < all.size()) {
    const size_t end = all.find('\0', from);
    if (end == std::string::npos) break;  // cut short: not to be trusted
    args.push_back(all.substr(from, end - from));
    from = end + 1;
  }
  if (from != all.size()) args.clear();
  return args;
}

}  // namespace

std::optional<std::string> tunablesWithoutThreadCache(const std::optional<std::string>& current) {
  const std::string off = std::string(kCacheCount) + "0";
  if (!current || current->empty()) return off;
  // Tunables are name=value pairs joined by ':'.
  const std::string pairs = ":" + *current;
  if (pairs.find(std::string(":") + kCacheCount) != std::string::npos) return std::nullopt;
  return *current + ":" + off;
}

void restartWithoutThreadCache() {
  // Each job thread keeps the chunks it freed last in a cache of its own,
  // up to seven of each small size: a connection's worth of them, spread
  // over the heap, each pinning a page that no trim can hand back while the
  // thread lives, and moving on as the heap's layout drifts, so that the
  // resident set crept up for days. The runs are a few milliseconds a
  // minute; the cache saves them nothing worth that.
  //
  // A program started in secure mode (set-user-ID, file capabilities, some
  // security-module transitions) has such tunables struck from its
  // environment by glibc: started again, it would find the cache on again,
  // and again, for ever. It keeps the cache instead.
  if (getauxval(AT_SECURE) != 0) return;
  if (const char* name = std::getenv(kNameCarrier)) {
    // This is the new start: it takes back the name the first one had, so
    // that ps, pgrep, the journal and monitoring find the agent by it.
    ::prctl(PR_SET_NAME, name, 0, 0, 0);
    ::unsetenv(kNameCarrier);
  }
  const char* set = std::getenv(kTunables);
  const std::optional<std::string> current = set ? std::optional<std::string>(set) : std::nullopt;
  const std::optional<std::string> wanted = tunablesWithoutThreadCache(current);
  if (!wanted) return;
  std::vector<std::string> args = kernelCommandLine();
  if (args.empty()) return;
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  char name[16] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return;
  if (::setenv(kTunables, wanted->c_str(), 1) != 0) return;
  if (::setenv(kNameCarrier, name, 1) == 0) ::execv("/proc/self/exe", pointers.data());
  // No new start (no /proc, say): carry on as started, environment and all.
  ::unsetenv(kNameCarrier);
  if (current)
    ::setenv(kTunables, current->c_str(), 1);
  else
    ::unsetenv(kTunables);
}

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
  // A run that throws (the schedule retries it) still counts as ended.
  static std::atomic<int> running{0};
  struct Ended {
    ~Ended() {
      if (running.fetch_sub(1) == 1) malloc_trim(0);
    }
  };
  running.fetch_add(1);
  Ended ended;
  job();
}

}  // namespace hrb
