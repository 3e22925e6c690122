#include "agent/logger.h"

#include "agent/io.h"
#include "agent/status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace hrb {

namespace {

const char* levelWord(Level level) {
  static const char* const kWords[] = {"PANIC", "FATAL", "ERROR", "WARNING",
                                       "INFO",  "DEBUG", "TRACE"};
  return kWords[static_cast<int>(level)];
}

void replaceFirst(std::string& s, const std::string& what, const std::string& with) {
  size_t pos = s.find(what);
  if (pos != std::string::npos) s.replace(pos, what.size(), with);
}

Logger* gLogger = nullptr;

}  // namespace

Logger::Logger(int stdoutFd, int fileFd, std::string filePath, bool verbose, Clock& clock,
               int stderrFd, std::chrono::milliseconds writeLimit)
    : stdout_(stdoutFd),
      file_(fileFd),
      filePath_(std::move(filePath)),
      threshold_(verbose ? static_cast<int>(Level::Debug) : static_cast<int>(Level::Error)),
      clock_(clock),
      stderr_(stderrFd),
      writeLimit_(writeLimit) {}

std::string Logger::formatLine(Level level, const std::string& message) {
  // The placeholders are replaced time, message, level; since the level's
  // placeholder stands before the message, a message that itself contains a
  // placeholder is never searched and comes out unchanged.
  std::string line = "[%lvl%]: %time% - %msg%\n";
  replaceFirst(line, "%time%", formatDateTime(toLocal(clock_.wallNow())));
  replaceFirst(line, "%msg%", message);
  replaceFirst(line, "%lvl%", levelWord(level));
  return line;
}

void Logger::write(Level level, const std::string& message) {
  if (!enabled(level)) return;
  std::string line = formatLine(level, message);
  std::lock_guard<std::mutex> lock(mu_);
  writeLocked(line);
}

void Logger::writeLocked(const std::string& line) {
  std::string failure;
  // A line cut short on standard output (a reader that stalled mid-line)
  // is ended first, so that this one is not glued onto it.
  const std::string text = stdoutCut_ ? "\n" + line : line;
  size_t written = 0;
  if (int err = stdout_.write(text, writeLimit_, &written)) {
    if (written > 0) stdoutCut_ = text[written - 1] != '\n';
    failure = "write /dev/stdout: " + systemErrorText(err);
  } else {
    stdoutCut_ = false;
    if (int err = file_.write(line, writeLimit_))
      failure = "write " + filePath_ + ": " + systemErrorText(err);
  }
  if (!failure.empty()) stderr_.write("Failed to write to log, " + failure + "\n", writeLimit_);
}

void Logger::fatal(const std::string& message) {
  std::string line = formatLine(Level::Fatal, message);
  // The lock is never released: lines of other threads that wait for it are
  // lost, and the fatal line is the last one in both outputs.
  mu_.lock();
  writeLocked(line);
  std::_Exit(1);
}

int openLogFile(const std::string& path) {
  if (path.empty()) return -1;
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

void installLogger(Logger* l) { gLogger = l; }

Logger& logger() { return *gLogger; }

}  // namespace hrb
