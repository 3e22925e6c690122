// The process's one logger: each line goes to standard output and then to
// the log file, under one lock, with no buffering in between.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "agent/clock.h"
#include "agent/io.h"

namespace hrb {

enum class Level { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

class Logger {
 public:
  // Takes ownership of neither descriptor; both stay open for the process's
  // life. `filePath` is only used to name the file in write-failure notices.
  // An output that does not take a line within `writeLimit` (a full pipe
  // nobody reads, a stalled journal, a terminal nobody reads) counts as a
  // failed write of that line, so the lock is never held for longer; a
  // regular file takes each line in one write. A line that standard output
  // took only part of is ended with a line feed before the next line.
  Logger(int stdoutFd, int fileFd, std::string filePath, bool verbose, Clock& clock,
         int stderrFd = 2, std::chrono::milliseconds writeLimit = kStreamWriteLimit);

  // Whether a line of this level would be written. Callers that build costly
  // messages ask first, so filtered lines cost only this comparison.
  bool enabled(Level level) const { return static_cast<int>(level) <= threshold_; }

  void info(const std::string& message) { write(Level::Info, message); }

  // Writes the line and ends the process with status 1 at once: no
  // destructors run and no other thread is waited for.
  [[noreturn]] void fatal(const std::string& message);

  // Makes the line for a message; exposed for tests.
  std::string formatLine(Level level, const std::string& message);

  void write(Level level, const std::string& message);

 private:
  void writeLocked(const std::string& line);

  BoundedOutput stdout_;
  BoundedOutput file_;
  std::string filePath_;
  int threshold_;
  Clock& clock_;
  BoundedOutput stderr_;
  std::chrono::milliseconds writeLimit_;
  std::mutex mu_;           // held while one line goes to both outputs
  bool stdoutCut_ = false;  // guarded by mu_: the last line went out only in part
};

// Opens the log file as the agent does: O_RDWR|O_CREAT|O_APPEND, mode 0666
// less the umask. Gives -1 on failure.
int openLogFile(const std::string& path);

// The process-wide logger, installed once at start-up before any job starts.
void installLogger(Logger* logger);
Logger& logger();

}  // namespace hrb
