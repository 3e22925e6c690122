/*
 * Shared steps of the per-minute checks: a statistics file is read whole with readFileText, cut
 * into lines by splitLines as a 65536-byte line reader would, and judged by lineReaderError. The
 * check then opens its own database handle and minute stamp with openForWriting, inserts each row
 * through insertRow, and drops the handle with releaseDatabase before logging.
 */
#include "sampling/checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "agent/io.h"
#include "sampling/constants.h"
#include "sampling/loadavg.h"

namespace hrb {

namespace {
// The buffer must hold a line with its line end, so a line of 65535 bytes plus its newline still
// fits and one of 65536 does not.
constexpr size_t kLineBuffer = 65536;
}

CheckEnv CheckEnv::standard() {
  return CheckEnv{hrb::databasePath, kProcStat,        kProcMeminfo,     kRootPath,
                  kHomePath,         readLoadAverages, &Clock::system(), &logger()};
}

void fatalOnError(const Status& status) {
  if (!status.ok()) logger().fatal(status.text());
}

std::string formatFixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

Result<FileText> readFileText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::error("open " + path + ": " + systemErrorText(errno));
  FileText text;
  // A read error is kept beside the bytes read before it, and the file is closed either way.
  text.readErrno = readAll(fd, text.data);
  ::close(fd);
  return text;
}

Lines splitLines(const FileText& text) {
  Lines out;
  std::string_view rest = text.data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    size_t len = nl == std::string_view::npos ? rest.size() : nl;
    // A final line with no newline is measured the same way.
    if (len >= kLineBuffer) {
      out.tooLong = true;
      return out;
    }
    std::string_view line = rest.substr(0, len);
    // The carriage return is dropped only after the length check, so it counts toward the limit.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.lines.push_back(line);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  // The read error is copied only when every line was given; an overlong line returns earlier, so
  // tooLong wins over a read error.
  out.readErrno = text.readErrno;
  return out;
}

Status lineReaderError(const Lines& lines, const std::string& path) {
  if (lines.tooLong) return Status::error("scan error for " + path + ": line too long");
  if (lines.readErrno != 0)
    return Status::error("scan error for " + path + ": " + systemErrorText(lines.readErrno));
  return Status();
}

Result<CheckWrite> openForWriting(const CheckEnv& env) {
  Result<std::unique_ptr<DB>> db = DB::open(env.databasePath);
  if (!db.ok()) return db.status();
  const std::string createdAt = minuteTimestamp(env.clock->wallNow());
  return CheckWrite{std::move(db.value()), createdAt};
}

void releaseDatabase(CheckWrite& write) { write.db.reset(); }

Status insertRow(DB& db, const std::string& sql, const std::vector<Value>& values) {
  Result<Statement*> stmt = db.prepare(sql);
  if (!stmt.ok()) return stmt.status();
  Result<ExecResult> res = db.exec(stmt.value(), values);
  return res.status();
}

}  // namespace hrb
