// Whole-process tests of the real binary: what only a process shows (exit
// statuses, the two streams, the log file, timing under faketime).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/options.h"
#include "tests/testutil.h"

namespace hrb::test {
namespace {

const std::string kAgent = HRB_AGENT_BINARY;

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(Process, VersionWritesSixteenBytesAndCreatesLogFile) {
  TempDir dir;
  const std::string log = dir.file("agent.log");
  ProcessResult r = runProcess({kAgent, "--version", "--help", "-l", log});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "version:  1.0.0\n");
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(exists(log));
  EXPECT_EQ(readFile(log), "");
}

TEST(Process, NothingItOpensTakesThePlaceOfAClosedStandardStream) {
  // Started with standard streams closed, the agent must not open its log
  // file (or anything else) as one of them: the version line would land in
  // the log file, and notices in whatever took descriptor 2.
  TempDir dir;
  const std::string log = dir.file("agent.log");
  for (const std::vector<int>& closed : {std::vector<int>{1}, std::vector<int>{0, 1, 2}}) {
    SCOPED_TRACE(closed.size());
    ProcessOptions options;
    options.closed = closed;
    ProcessResult r = runProcess({kAgent, "--version", "-l", log}, options);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(readFile(log), "");
  }
}

TEST(Process, HelpWritesListingWithoutHeading) {
  TempDir dir;
  ProcessResult r = runProcess({kAgent, "-h", "-l", dir.file("agent.log")});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, optionListing());
}

TEST(Process, BadCommandLineReportsOnBothStreamsAndTouchesNoLog) {
  TempDir dir;
  const std::string log = dir.file("agent.log");
  ProcessResult r = runProcess({kAgent, "-l", log, "--help", "--bogus"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "unknown flag: --bogus\nUsage of " + kAgent + ":\n" + optionListing());
  EXPECT_EQ(r.out, "unknown flag: --bogus\n");
  EXPECT_FALSE(exists(log));
}

// 2026-01-01 12:00:58 UTC, two seconds before the first second 0.
constexpr const char* kNewYearNoon = "1767268858";

// The environment that runs a program on a clock starting at the given Unix
// time, whatever its zone: the faketime library preloaded directly. The
// faketime wrapper would leave shared-memory names behind whenever it is
// killed, and a later wrapper that gets the same process id fails to start.
std::vector<std::string> fakeClockFrom(const char* unixTime, std::vector<std::string> env) {
  env.push_back(std::string("LD_PRELOAD=") + HRB_FAKETIME_LIBRARY);
  env.push_back("FAKETIME_FMT=%s");
  env.push_back(std::string("FAKETIME=@") + unixTime);
  return env;
}

// Runs that reach the jobs never see the host's panel: they run in a mount
// namespace of their own with an empty tmpfs over /home, so the checks fire
// and fail to open the database. The agent runs from a copy outside the
// clone, which may itself live under /home.
bool canHidePanel() {
  static const bool can =
      geteuid() == 0 && runProcess({"unshare", "--mount", "true"}).exitCode == 0;
  return can;
}

// Runs `command` as it is in such a namespace. `localtime`, when given, is
// a zone file that stands in for the system's /etc/localtime inside it.
std::vector<std::string> hidingPanel(const std::vector<std::string>& command,
                                     const std::string& localtime = "") {
  std::vector<std::string> argv = {
      "unshare",
      "--mount",
      "--propagation",
      "private",
      "sh",
      "-c",
      "mount -t tmpfs -o size=16m hrb-test /home && " +
          (localtime.empty() ? "" : "mount --bind " + localtime + " /etc/localtime && ") +
          "exec \"$0\" \"$@\""};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

std::vector<std::string> withEmptyHome(const std::vector<std::string>& agentArgs,
                                       const std::string& localtime = "") {
  static TempDir dir;
  static const std::string copy = [] {
    const std::string path = dir.file("hrb-agent");
    std::filesystem::copy_file(kAgent, path);
    return path;
  }();
  std::vector<std::string> command = {copy};
  command.insert(command.end(), agentArgs.begin(), agentArgs.end());
  return hidingPanel(command, localtime);
}

TEST(Process, StartUpFailuresEndWithStatusTwo) {
  TempDir dir;
  mkdir(dir.file("adir").c_str(), 0755);
  struct Case {
    std::vector<std::string> argv;
    std::string err;  // what standard error starts with
  };
  const std::string cannotOpen = "panic: Cannot open logfile\n\n";
  std::vector<Case> cases = {
      {{kAgent, "--version", "-l", dir.file("missing/agent.log")}, cannotOpen},
      {{kAgent, "--help", "-l", dir.file("adir")}, cannotOpen},
      {{kAgent, "--logfile="}, cannotOpen},
  };
#ifndef HRB_SANITIZED
  // A stack limit far beyond memory: the kernel refuses every job's thread.
  // Where overcommit lets some start anyway, they must not reach the host's
  // panel: the run hides it like every run that reaches the jobs.
  if (canHidePanel()) {
    std::vector<std::string> argv = {"bash", "-c", "ulimit -s 100000000 && exec \"$0\" \"$@\""};
    for (const std::string& a : withEmptyHome({"-l", dir.file("agent.log")})) argv.push_back(a);
    cases.push_back({argv, "panic: cannot start job 1: resource temporarily unavailable\n"});
  }
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    ProcessResult r = runProcess(c.argv);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("directory"), std::string::npos) << "no system reason is shown";
  }
}

// The agent starts again in place, with the same arguments, with glibc's
// per-thread cache of freed chunks off; an operator's own size for that
// cache is kept, and other tunables stay.
TEST(Process, RunsWithoutThreadCacheUnlessToldOtherwise) {
  if (!canHidePanel()) GTEST_SKIP() << "needs root for a mount namespace";
  TempDir dir;
  const std::string log = dir.file("agent.log");
  struct Case {
    std::vector<std::string> env;
    std::string tunables;  // what the running agent has
  };
  const Case cases[] = {
      {{}, "glibc.malloc.tcache_count=0"},
      {{"GLIBC_TUNABLES=glibc.malloc.arena_max=2"},
       "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0"},
      {{"GLIBC_TUNABLES=glibc.malloc.tcache_count=3"}, "glibc.malloc.tcache_count=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tunables);
    // Looked at a second after it started at 12:00:05 on the faked clock,
    // long before its first second 0; by then unshare and sh have given
    // way to the agent under the same pid. glibc, reading its tunables at
    // the start, ends each pair in place, so the pairs after the first show
    // as entries of their own: joined again here.
    std::vector<std::string> argv = {
        "bash", "-c",
        "\"$@\" & pid=$!; sleep 1; tr '\\0' '\\n' </proc/$pid/environ | awk '"
        "/^GLIBC_TUNABLES=/ {v = $0; on = 1; next} on && /^glibc\\./ {v = v \":\" $0; next} "
        "{on = 0} END {print v}'; "
        "tr '\\0' ' ' </proc/$pid/cmdline; kill $pid; wait $pid",
        "agent"};
    for (const std::string& a : withEmptyHome({"-l", log})) argv.push_back(a);
    std::vector<std::string> env = c.env;
    env.push_back("TZ=UTC");
    ProcessResult r =
        runProcess(argv, {fakeClockFrom("1767268805", env), -1, std::chrono::seconds(20), {}});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "GLIBC_TUNABLES=" + c.tunables) << r.out;
    EXPECT_NE(r.out.find("/hrb-agent -l " + log + " "), std::string::npos) << r.out;
  }
}

// The kernel names a process after the file execve was given, so a start
// in place through /proc/self/exe would call the agent "exe", and ps,
// pgrep and the journal would not find it. Started through the dynamic
// loader, /proc/self/exe is the loader: the new start must run it with the
// agent's path, or the agent never runs.
TEST(Process, KeepsItsNameAndCommandLineHoweverStarted) {
  if (!canHidePanel()) GTEST_SKIP() << "needs root for a mount namespace";
  TempDir dir;
  const std::string log = dir.file("agent.log");
  const std::string copy = dir.file("hrb-agent");
  const std::string longName = dir.file("hrb-agent-with-a-long-name");
  const std::string link = dir.file("agent-link");
  std::filesystem::copy_file(kAgent, copy);
  std::filesystem::copy_file(kAgent, longName);
  std::filesystem::create_symlink(copy, link);
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  struct Case {
    std::vector<std::string> start;
    std::string name;
  };
  std::vector<Case> cases = {
      {{copy}, "hrb-agent"},
      {{link}, "agent-link"},
      {{longName}, "hrb-agent-with-"},  // the kernel keeps 15 characters
  };
  if (exists(loader)) cases.push_back({{loader, copy}, "ld-linux-x86-64"});
  for (const Case& c : cases) {
    std::vector<std::string> command = c.start;
    command.insert(command.end(), {"-l", log});
    std::string commandLine;
    for (const std::string& a : command) commandLine += a + " ";
    SCOPED_TRACE(commandLine);
    std::vector<std::string> argv = {
        "bash", "-c",
        "\"$@\" & pid=$!; sleep 1; cat /proc/$pid/comm; tr '\\0' ' ' </proc/$pid/cmdline; echo; "
        "tr '\\0' '\\n' </proc/$pid/environ | grep -c '^GLIBC_TUNABLES=.*tcache_count=0'; "
        "kill $pid; wait $pid",
        "agent"};
    for (const std::string& a : hidingPanel(command)) argv.push_back(a);
    ProcessResult r = runProcess(
        argv, {fakeClockFrom("1767268805", {"TZ=UTC"}), -1, std::chrono::seconds(20), {}});
    EXPECT_EQ(r.out, c.name + "\n" + commandLine + "\n1\n") << "name, command line, restarted";
    // Through the loader a failed start prints the loader's complaint.
    EXPECT_EQ(r.err, "");
  }
  if (exists(loader)) {
    ProcessResult version = runProcess({loader, copy, "--version", "-l", log});
    EXPECT_EQ(version.out, "version:  1.0.0\n");
  }
}

// In secure mode glibc strikes its tunables from a program's environment:
// started again, the agent would find the cache on again, for ever. Secure
// mode here is a copy with a file capability, run by an unprivileged user.
TEST(Process, StartsOnceInSecureMode) {
  if (geteuid() != 0 ||
      runProcess({"sh", "-c", "command -v setcap && command -v setpriv"}).exitCode != 0)
    GTEST_SKIP() << "needs root, setcap and setpriv";
  TempDir dir;
  const std::string copy = dir.file("hrb-agent");
  std::filesystem::copy_file(kAgent, copy);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  if (runProcess({"setcap", "cap_net_bind_service+ep", copy}).exitCode != 0)
    GTEST_SKIP() << "no file capabilities on this file system";
  ProcessResult r = runProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", copy,
                                "--version", "-l", "/dev/null"},
                               {{}, -1, std::chrono::seconds(10), {}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "version:  1.0.0\n");
}

TEST(Process, AppendsToExistingLogFile) {
  if (!canHidePanel()) GTEST_SKIP() << "needs root for a mount namespace";
  TempDir dir;
  const std::string log = dir.file("agent.log");
  writeFile(log, "old line\n");
  // Under faketime the checks fire at the next second 0 and, with no panel
  // database, end the agent with a fatal line.
  ProcessResult r =
      runProcess(withEmptyHome({"-l", log}),
                 {fakeClockFrom(kNewYearNoon, {"TZ=UTC"}), -1, std::chrono::seconds(20), {}});
  EXPECT_EQ(r.exitCode, 1);
  std::string content = readFile(log);
  ASSERT_EQ(content.rfind("old line\n", 0), 0u);
  EXPECT_EQ(content.substr(9), r.out);
}

struct ZoneCase {
  const char* name;
  std::vector<std::string> env;
  const char* expectedMinute;  // local time of the first second 0 after the start
  const char* localtime = "";  // the system's zone file, where the case sets one
};

class ProcessZone : public ::testing::TestWithParam<ZoneCase> {};

// The checks fire at second 0 of local time, never in the second the agent
// started in; the log shows the local time of the fatal line they end in.
TEST_P(ProcessZone, ChecksFireAtSecondZeroInTheSettledZone) {
  if (!canHidePanel()) GTEST_SKIP() << "needs root for a mount namespace";
  TempDir dir;
  const ZoneCase& c = GetParam();
  if (*c.localtime && !exists("/etc/localtime")) GTEST_SKIP() << "no /etc/localtime to cover";
  ProcessResult r =
      runProcess(withEmptyHome({"-l", dir.file("agent.log")}, c.localtime),
                 {fakeClockFrom(kNewYearNoon, c.env), -1, std::chrono::seconds(20), {}});
  EXPECT_EQ(r.exitCode, 1);
  // The checks fail at once after second 0; a slow machine (a sanitizer
  // build on two cores) may write the line in the second after it.
  const std::string line = "[FATAL]: " + std::string(c.expectedMinute) + ":0";
  const std::string rest = " - unable to open database file: no such file or directory\n";
  EXPECT_TRUE(r.out == line + "0" + rest || r.out == line + "1" + rest) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Zones, ProcessZone,
    ::testing::Values(
        ZoneCase{"utc", {"TZ=UTC"}, "2026-01-01 12:01"},
        ZoneCase{"empty_tz_is_utc", {"TZ="}, "2026-01-01 12:01"},
        ZoneCase{"unknown_zone_is_utc", {"TZ=Nowhere/City"}, "2026-01-01 12:01"},
        ZoneCase{"posix_rule_is_not_a_zone_name", {"TZ=ABC-3"}, "2026-01-01 12:01"},
        ZoneCase{"named_zone", {"TZ=Asia/Tokyo"}, "2026-01-01 21:01"},
        ZoneCase{"leading_colon", {"TZ=:Asia/Kolkata"}, "2026-01-01 17:31"},
        ZoneCase{"zone_file_path", {"TZ=/usr/share/zoneinfo/Asia/Tokyo"}, "2026-01-01 21:01"},
        // What a service sees: no TZ at all, the system's zone file.
        ZoneCase{"unset_tz_is_the_system_zone",
                 {"TZ"},
                 "2026-01-01 17:31",
                 "/usr/share/zoneinfo/Asia/Kolkata"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hrb::test
