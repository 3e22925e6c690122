#include "agent/hrb-agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <string>
#include <vector>

#include "agent/clock.h"
#include "agent/constants.h"
#include "agent/identity.h"
#include "agent/io.h"
#include "agent/logger.h"
#include "agent/options.h"
#include "agent/resident.h"
#include "agent/schedule.h"
#include "agent/terminate.h"
#include "report/senddata.h"
#include "sampling/constants.h"
#include "sampling/cpu.h"
#include "sampling/db.h"
#include "sampling/disk.h"
#include "sampling/loadavg.h"
#include "sampling/memory.h"

namespace hrb {

namespace {

struct JobEntry {
  void (*fn)();
  int second, minute, hour;  // -1: any
};

// A standard stream the agent was started without gets /dev/null opened
// read-only in its place, before anything else is opened: otherwise the log
// file, the database or a timer would become descriptor 1 or 2 and receive
// what is meant for the stream. Read-only, so that a write still fails with
// "bad file descriptor" as it would on the closed stream.
bool holdStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int held = ::open("/dev/null", O_RDONLY);
    if (held != fd) {
      if (held >= 0) ::close(held);
      return false;
    }
  }
  return true;
}

// Ends start-up once jobs may be running: their threads still use the
// logger, the schedule and the library state, so no destructor may run.
[[noreturn]] void panicAfterJobsStarted(const std::string& text) {
  writeAllWithin(2, "panic: " + text + "\n", kStreamWriteLimit);
  std::_Exit(2);
}

}  // namespace

int agentMain(int argc, char** argv) {
  if (!holdStandardDescriptors()) {
    writeAll(2, "panic: cannot open /dev/null for a closed standard stream\n");
    return 2;
  }
  settleProcessMemory();
  configureSqliteLibrary();
  processCpuCount();  // the report counts the CPUs the process started with

  const std::string programName = argc > 0 && argv[0] ? argv[0] : "hrb-agent";
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Options options;
  if (Status s = parseOptions(args, options); !s.ok()) {
    reportUsageError(s.text(), programName);
    return 2;
  }

  settleLocalZone();
  const int logFd = openLogFile(options.logfile);
  if (logFd < 0) {
    // The reason is deliberately not shown; the call chain says where.
    writeAll(2,
             "panic: Cannot open logfile\n\n"
             "start-up [running]:\n"
             "hrb::openLogFile(\"" +
                 options.logfile +
                 "\")\n"
                 "\tagent/logger.cpp\n"
                 "hrb::agentMain()\n"
                 "\tagent/hrb-agent.cpp\n");
    return 2;
  }
  static Logger log(1, logFd, options.logfile, options.verbose, Clock::system());
  installLogger(&log);

  if (options.showVersion) {
    const std::string line = std::string("version:  ") + kVersion + "\n";
    ssize_t ignored = ::write(1, line.data(), line.size());  // one write, 16 bytes
    (void)ignored;
    return 0;
  }
  if (options.showHelp) {
    writeAll(2, optionListing());
    return 0;
  }

  // From here on the agent acts for whoever controls the panel's database,
  // with no capability left: a file that user can change at will is never
  // parsed with more privilege than theirs. The log stays open for root's
  // folder.
  if (Result<Identity> who = becomeDatabaseController(databasePath); !who.ok())
    log.fatal(who.error());

  // Two agents on one panel would insert every minute's rows twice.
  if (Status s = holdSamplingLock(databasePath); !s.ok()) log.fatal(s.text());

  Result<std::unique_ptr<Schedule>> schedule = Schedule::create(1000, Clock::system());
  if (!schedule.ok()) log.fatal(schedule.error());

  const JobEntry jobs[] = {
      {sendData, 0, 8, 8},           {cpuCheck, 0, -1, -1},  {memoryCheck, 0, -1, -1},
      {loadAverageCheck, 0, -1, -1}, {diskCheck, 0, -1, -1},
  };
  for (const JobEntry& entry : jobs) {
    Result<Job*> job = schedule.value()->every();
    if (!job.ok()) panicAfterJobsStarted(job.error());
    job.value()->set(Job::Field::Second, entry.second);
    if (entry.minute != -1) job.value()->set(Job::Field::Minute, entry.minute);
    if (entry.hour != -1) job.value()->set(Job::Field::Hour, entry.hour);
    if (Status s = job.value()->start([fn = entry.fn] { runThenRelease(fn); }); !s.ok())
      panicAfterJobsStarted(s.text());
  }
  for (;;) pause();
}

}  // namespace hrb

// The C++ runtime's own handler for an exception that nothing caught would
// link its whole demangler into the agent, some forty kilobytes of code
// kept mapped for the life of the process; this one writes the same
// message. It stands beside agentMain so that every link of the agent takes
// it before the runtime's.
namespace __gnu_cxx {
void __verbose_terminate_handler() { hrb::terminateWithMessage(); }
}  // namespace __gnu_cxx
