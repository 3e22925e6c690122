// What the four per-minute checks share: where they read and write, and the
// small helpers that give them one shape (read statistics, open the
// database, stamp, insert, log, release).
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/clock.h"
#include "agent/logger.h"
#include "agent/status.h"
#include "sampling/db.h"
#include "sampling/diskusage.h"
#include "sampling/rounding.h"

namespace hrb {

using LoadAverages = std::array<double, 3>;

struct CheckEnv {
  std::string databasePath;
  std::string procStat;
  std::string procMeminfo;
  std::string rootPath;
  std::string homePath;
  std::function<Result<LoadAverages>()> loadAverages;
  Clock* clock;
  Logger* log;
  std::function<DiskStatus(const std::string&)> diskUsage = DiskUsage;

  // The fixed paths, the system clock and the process's logger.
  static CheckEnv standard();
};

// Ends the process with a fatal line carrying the error's text unchanged.
void fatalOnError(const Status& status);

// printf's fixed-point form (exact ties to even), but NaN and the
// infinities written "NaN", "+Inf" and "-Inf" as the agent always has.
std::string formatFixed(double v, int decimals);

// The text of a statistics file, read to its end. A read error keeps what
// was read before it.
struct FileText {
  std::string data;
  int readErrno = 0;
};
// Fails only when the file cannot be opened: "open PATH: reason".
Result<FileText> readFileText(const std::string& path);

// The lines of a statistics file as a line reader with a 65536-byte buffer
// sees them: a line that cannot fit with its line end is an error.
struct Lines {
  std::vector<std::string_view> lines;
  bool tooLong = false;  // the line after the last one given did not fit
  int readErrno = 0;     // a read error came after the last line given
};
Lines splitLines(const FileText& text);

// The error a line reader ends with, if any: "scan error for PATH: ...".
Status lineReaderError(const Lines& lines, const std::string& path);

// What one check run writes through: its own handle, and the minute stamp
// taken right after the handle was opened. The checks of one minute open
// connections of their own at the same moment; SQLite's locking and each
// statement's busy timeout order them, as they order the panel's writers.
struct CheckWrite {
  std::unique_ptr<DB> db;
  std::string createdAt;  // the minute stamp of every row of the run
};
// Opens the handle, then takes the stamp.
Result<CheckWrite> openForWriting(const CheckEnv& env);

// Closes the run's handle once its rows are in. A check releases the
// database before it writes its info line: a standard output that blocks
// (a stalled journal, a reader that stopped) must hold up nothing but the
// line itself.
void releaseDatabase(CheckWrite& write);

// One row: its own prepared insert, executed once (its own transaction).
// The statement stays with the handle, which releases it on close.
Status insertRow(DB& db, const std::string& sql, const std::vector<Value>& values);

}  // namespace hrb
