#include "agent/logger.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "agent/quote.h"
#include "agent/status.h"
#include "tests/testutil.h"

namespace hrb::test {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    outFd = ::open(dir.file("stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    errFd = ::open(dir.file("stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    fileFd = openLogFile(dir.file("agent.log"));
    ASSERT_GE(fileFd, 0);
  }
  void TearDown() override {
    ::close(outFd);
    ::close(errFd);
    ::close(fileFd);
  }
  std::string out() { return readFile(dir.file("stdout")); }
  std::string err() { return readFile(dir.file("stderr")); }
  std::string logFile() { return readFile(dir.file("agent.log")); }

  TempDir dir;
  FakeClock clock{utc(2024, 5, 6, 12, 34, 0, 400)};
  int outFd = -1, errFd = -1, fileFd = -1;
};

TEST_F(LoggerTest, WritesTheSameLineToStdoutThenFile) {
  Logger log(outFd, fileFd, "agent.log", true, clock, errFd);
  log.info("Memory Percentage: 34.72, Total: 15936 MB, Used: 5533 MB");
  const std::string line =
      "[INFO]: 2024-05-06 12:34:00 - Memory Percentage: 34.72, Total: 15936 MB, Used: 5533 MB\n";
  EXPECT_EQ(out(), line);
  EXPECT_EQ(logFile(), line);
  EXPECT_EQ(err(), "");
}

TEST_F(LoggerTest, MessagesWithPlaceholdersOrPercentAreWrittenUnchanged) {
  Logger log(outFd, fileFd, "agent.log", true, clock, errFd);
  for (const std::string msg : {"%lvl% %time% %msg%", "open /tmp/100%d.db: 50% done", ""}) {
    EXPECT_EQ(log.formatLine(Level::Fatal, msg), "[FATAL]: 2024-05-06 12:34:00 - " + msg + "\n");
  }
}

TEST_F(LoggerTest, InfoLinesPassOnlyInVerboseMode) {
  Logger quiet(outFd, fileFd, "agent.log", false, clock, errFd);
  EXPECT_FALSE(quiet.enabled(Level::Info));
  EXPECT_TRUE(quiet.enabled(Level::Fatal));
  quiet.info("hidden");
  EXPECT_EQ(out(), "");
  EXPECT_EQ(logFile(), "");
  Logger verbose(outFd, fileFd, "agent.log", true, clock, errFd);
  EXPECT_TRUE(verbose.enabled(Level::Debug));
  EXPECT_FALSE(verbose.enabled(Level::Trace));
}

TEST_F(LoggerTest, FailedStdoutWriteSkipsFileAndNotifies) {
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  Logger log(full, fileFd, "agent.log", true, clock, errFd);
  log.info("one");
  log.info("two");
  ::close(full);
  EXPECT_EQ(logFile(), "");
  EXPECT_EQ(err(),
            "Failed to write to log, write /dev/stdout: no space left on device\n"
            "Failed to write to log, write /dev/stdout: no space left on device\n");
}

TEST_F(LoggerTest, FailedFileWriteNamesThePathAsGiven) {
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  Logger log(outFd, full, "/var/log/hrb-agent/agent.log", true, clock, errFd);
  log.info("line");
  ::close(full);
  EXPECT_EQ(out(), "[INFO]: 2024-05-06 12:34:00 - line\n");
  EXPECT_EQ(err(),
            "Failed to write to log, write /var/log/hrb-agent/agent.log: no space left on "
            "device\n");
}

TEST_F(LoggerTest, FatalWritesItsLineAndExitsWithOne) {
  EXPECT_EXIT(
      {
        Logger log(outFd, fileFd, "agent.log", false, clock, errFd);
        log.fatal("database is locked");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(out(), "[FATAL]: 2024-05-06 12:34:00 - database is locked\n");
  EXPECT_EQ(logFile(), out());
}

TEST_F(LoggerTest, FatalExitsWithOneEvenWhenItsWriteFails) {
  int full = ::open("/dev/full", O_WRONLY);
  EXPECT_EXIT(
      {
        Logger log(full, fileFd, "agent.log", false, clock, errFd);
        log.fatal("boom");
      },
      ::testing::ExitedWithCode(1), "");
  ::close(full);
  EXPECT_EQ(err(), "Failed to write to log, write /dev/stdout: no space left on device\n");
}

// A pipe whose buffer is full and that nobody reads: what a stalled journal
// looks like to the agent.
struct FullPipe {
  int fds[2] = {-1, -1};
  size_t filled = 0;
  explicit FullPipe(bool nonBlockingWriteEnd) {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int flags = ::fcntl(fds[1], F_GETFL);
    ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'z');
    for (ssize_t n; (n = ::write(fds[1], block.data(), block.size())) > 0;)
      filled += static_cast<size_t>(n);
    if (!nonBlockingWriteEnd) ::fcntl(fds[1], F_SETFL, flags);
  }
  ~FullPipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // After a pause, reads what the pipe held and then `more` bytes.
  std::string drain(std::chrono::milliseconds after, size_t more) {
    std::this_thread::sleep_for(after);
    std::string got;
    char buf[65536];
    while (got.size() < filled + more) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
};

TEST_F(LoggerTest, AStalledStdoutCountsAsAFailedWriteAfterTheLimit) {
  // Blocking or not, a pipe that nobody reads holds the line no longer than
  // the limit; then the line is a failed write, the lock is free again and
  // the file does not get it, as for any other failure of standard output.
  for (const bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
    FullPipe pipe(nonBlocking);
    const std::string before = err();
    Logger log(pipe.fds[1], fileFd, "agent.log", true, clock, errFd,
               std::chrono::milliseconds(200));
    const auto started = std::chrono::steady_clock::now();
    log.info("held");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(190));
    EXPECT_EQ(err(), before +
                         "Failed to write to log, write /dev/stdout: resource temporarily "
                         "unavailable\n");
    EXPECT_EQ(logFile(), "");
  }
}

TEST_F(LoggerTest, ANonBlockingStdoutThatDrainsLosesNoLine) {
  // EAGAIN means the reader is behind, not that the line is lost: it is
  // written once the pipe has room, to both outputs, without a notice.
  FullPipe pipe(true);
  Logger log(pipe.fds[1], fileFd, "agent.log", true, clock, errFd, std::chrono::seconds(20));
  const std::string longLine(3 * 4096, 'y');  // longer than what the pipe takes at once
  const std::string lines =
      "[INFO]: 2024-05-06 12:34:00 - first\n[INFO]: 2024-05-06 12:34:00 - " + longLine + "\n";
  std::string drained;
  std::thread reader([&] { drained = pipe.drain(std::chrono::milliseconds(300), lines.size()); });
  log.info("first");
  log.info(longLine);
  reader.join();
  EXPECT_EQ(drained.substr(pipe.filled), lines);
  EXPECT_EQ(logFile(), lines);
  EXPECT_EQ(err(), "");
}

TEST_F(LoggerTest, AFatalLineEndsTheProcessInTimeWhateverStdoutDoes) {
  FullPipe pipe(false);
  EXPECT_EXIT(
      {
        Logger log(pipe.fds[1], fileFd, "agent.log", false, clock, errFd,
                   std::chrono::milliseconds(200));
        log.fatal("unable to open database file: no such file or directory");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(err(), "Failed to write to log, write /dev/stdout: resource temporarily unavailable\n");
  EXPECT_EQ(logFile(), "");
}

// A terminal nobody reads, with room for a little: poll calls it ready,
// and a blocking write of a longer line would then wait for all of it,
// holding the lock that a fatal line needs.
TEST_F(LoggerTest, ATerminalNobodyReadsHoldsALineNoLongerThanTheLimit) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals here (a root without /dev/pts)";
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  const int tty = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  const int filler = ::open(terminal.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(tty, 0);
  ASSERT_GE(filler, 0);
  const std::string block(64, 'z');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  char buf[4096];
  auto drainSome = [&] { return ::read(master, buf, sizeof buf); };
  ASSERT_GT(drainSome(), 0);
  pollfd p{tty, POLLOUT, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1) << "the terminal should have room for a little";

  Logger log(tty, fileFd, "agent.log", true, clock, errFd, std::chrono::milliseconds(200));
  auto written = std::async(std::launch::async, [&] { log.info(std::string(20000, 'y')); });
  const bool returned = written.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Let a write that blocked go, so that the test ends either way.
  while (written.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) drainSome();
  EXPECT_TRUE(returned) << "the write waited for the terminal far past its limit";
  EXPECT_EQ(err(), "Failed to write to log, write /dev/stdout: resource temporarily unavailable\n");
  ::close(filler);
  ::close(tty);
  ::close(master);
}

// Every kind of stream a standard output can be, full and unread: the
// write gives up at its limit, and the descriptor keeps its own flags,
// which the shell or terminal that shares it relies on.
TEST(BoundedOutput, GivesUpAtItsLimitOnEveryStreamAndLeavesItsFlags) {
  struct Stream {
    const char* name;
    int reader = -1, writer = -1;
  };
  std::vector<Stream> streams;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  streams.push_back({"pipe", fds[0], fds[1]});
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  streams.push_back({"stream socket (the journal's kind)", fds[0], fds[1]});
  // A root without /dev/pts has no terminals to try.
  if (const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC); master >= 0) {
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    streams.push_back(
        {"terminal", master, ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC)});
  }
  for (const Stream& st : streams) {
    SCOPED_TRACE(st.name);
    ASSERT_GE(st.writer, 0);
    const int flags = ::fcntl(st.writer, F_GETFL);
    BoundedOutput out(st.writer);
    size_t written = 0;
    int err = 0;
    // Fills the stream: a write that takes nothing more has met a full one.
    for (int i = 0; i < 1000 && (err = out.write(std::string(8192, 'x'),
                                                 std::chrono::milliseconds(50), &written)) == 0;
         ++i) {
    }
    EXPECT_EQ(err, EAGAIN);
    EXPECT_EQ(out.write(std::string(20000, 'y'), std::chrono::milliseconds(100), &written), EAGAIN);
    EXPECT_EQ(::fcntl(st.writer, F_GETFL), flags);
    ::close(st.reader);
    ::close(st.writer);
  }
}

// The fatal lines that run longest quote a Location from the endpoint.
std::string longRedirectMessage(char letter) {
  return "redirect to non-https URL " +
         quote("http://reports.example/" + std::string(10000, letter)) + " refused";
}

TEST_F(LoggerTest, ALongLineGoesToTheFileInOneWriteThatOtherAppendersCannotSplit) {
  // Two loggers append to one file, as a second process would: each line
  // must arrive whole, which O_APPEND gives only to a single write.
  const int otherFd = openLogFile(dir.file("agent.log"));
  const int nullFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(otherFd, 0);
  ASSERT_GE(nullFd, 0);
  Logger first(nullFd, fileFd, "agent.log", true, clock, errFd);
  Logger second(nullFd, otherFd, "agent.log", true, clock, errFd);
  std::thread a([&] {
    for (int i = 0; i < 100; ++i) first.info(longRedirectMessage('a'));
  });
  std::thread b([&] {
    for (int i = 0; i < 100; ++i) second.info(longRedirectMessage('b'));
  });
  a.join();
  b.join();
  const std::string prefix = "[INFO]: 2024-05-06 12:34:00 - ";
  const std::string text = logFile();
  int lines = 0;
  for (size_t pos = 0; pos < text.size(); ++lines) {
    const size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = text.substr(pos, nl - pos);
    ASSERT_TRUE(line == prefix + longRedirectMessage('a') ||
                line == prefix + longRedirectMessage('b'))
        << "line " << lines << " is torn";
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 200);
  EXPECT_EQ(err(), "");
  ::close(otherFd);
  ::close(nullFd);
}

TEST_F(LoggerTest, ALineThatStdoutTookOnlyInPartIsEndedBeforeTheNext) {
  // A reader that stalls mid-line: the part written stays, and the next
  // line starts on a line of its own instead of being glued onto it.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  auto drain = [&] {
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    return got;
  };
  Logger log(fds[1], fileFd, "agent.log", true, clock, errFd, std::chrono::milliseconds(200));
  log.info(longRedirectMessage('a'));
  std::string got = drain();
  ASSERT_GT(got.size(), 0u);
  ASSERT_LT(got.size(), 10000u) << "the pipe was to take only part of the line";
  log.info("next");
  got += drain();
  const std::string next = "[INFO]: 2024-05-06 12:34:00 - next\n";
  ASSERT_GE(got.size(), next.size() + 1);
  EXPECT_EQ(got.substr(got.size() - next.size() - 1), "\n" + next);
  EXPECT_EQ(got.find('\n'), got.size() - next.size() - 1) << "one line feed ends the cut line";
  EXPECT_EQ(logFile(), next) << "the cut line is a failed write of stdout, kept from the file";
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWholeAndInTheSameOrder) {
  Logger log(outFd, fileFd, "agent.log", true, clock, errFd);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.info("thread " + std::to_string(t) + std::string(300, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  const std::string stdoutText = out();
  EXPECT_EQ(logFile(), stdoutText);
  size_t lines = 0;
  for (size_t pos = 0; pos < stdoutText.size(); ++lines) {
    size_t nl = stdoutText.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(nl - pos, std::string("[INFO]: 2024-05-06 12:34:00 - thread 0").size() + 300);
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 800u);
}

TEST(SystemErrorText, IsEachThreadsOwnWhenManyAskAtOnce) {
  // Unknown error numbers are formatted into a buffer: strerror's is shared
  // by all threads, so texts would cross over between them.
  EXPECT_EQ(systemErrorText(ENOSPC), "no space left on device");
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&wrong, t] {
      const int errnum = 4000 + t;
      const std::string expected = "unknown error " + std::to_string(errnum);
      for (int i = 0; i < 20000; ++i) wrong[t] += systemErrorText(errnum) != expected;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST_F(LoggerTest, OpenCreatesWithUmaskAndAppends) {
  const std::string path = dir.file("new.log");
  mode_t old = umask(022);
  int fd = openLogFile(path);
  umask(old);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::write(fd, "a\n", 2), 2);
  ::close(fd);
  fd = openLogFile(path);
  ASSERT_EQ(::write(fd, "b\n", 2), 2);
  ::close(fd);
  EXPECT_EQ(readFile(path), "a\nb\n");
  EXPECT_LT(openLogFile(""), 0);
  EXPECT_LT(openLogFile(dir.file("missing/x.log")), 0);
}

}  // namespace
}  // namespace hrb::test
