/*
 * Measures CPU use from the first line of a /proc/stat-style file: two readings one second apart,
 * taken through the environment's clock, give the user-mode share of the ticks between them. That
 * share goes into instance_cpu under the run's minute stamp and then to the info log. The database
 * is opened only after both readings.
 */
#include "sampling/cpu.h"

#include <charconv>
#include <cmath>

#include "sampling/db.h"
#include "sampling/rounding.h"

namespace hrb {

namespace {

// Field names in the order of the counters, used only in error messages.
const char* const kCounterNames[10] = {"user", "nice",    "system", "idle",  "iowait",
                                       "irq",  "softirq", "steal",  "guest", "guest_nice"};

// No newline here: lines are already split.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Runs of blanks separate fields; leading and trailing blanks give none, so a blank line yields no
// fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t j = i;
    while (j < line.size() && !isSpace(line[j])) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

Result<CpuCounters> parseCpuCounters(const FileText& text, const std::string& path) {
  Lines lines = splitLines(text);
  // Only the first line is parsed, and its label is not checked.
  if (lines.lines.empty()) return Status::error("failed to scan " + path);
  std::vector<std::string_view> f = fields(lines.lines[0]);
  // A line without even its label is no aggregate line at all.
  if (f.empty()) return Status::error("failed to scan " + path);
  CpuCounters c;
  // Counters beyond the tenth (from some future kernel) are not held.
  for (size_t i = 1; i < f.size() && i <= 10; ++i) {
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(f[i].data(), f[i].data() + f[i].size(), v);
    // Signs, stray characters and values past 64 bits all fail here.
    if (ec != std::errc() || end != f[i].data() + f[i].size())
      return Status::error(std::string("failed to scan ") + kCounterNames[i - 1] + " from " + path);
    c.counters[i - 1] = v;
    c.total += v;
  }
  // For example, user 100, system 50, idle 850 and guest 20 sum to 1020; the total is 1000.
  c.total -= c.counters[8];
  c.total -= c.counters[9];
  // Checked after parsing: a bad first line reports its own error, while a later overlong line or
  // read error fails a reading that parsed.
  if (Status s = lineReaderError(lines, path); !s.ok()) return s;
  return c;
}

Result<CpuCounters> readCpuCounters(const std::string& path) {
  Result<FileText> text = readFileText(path);
  if (!text.ok()) return text.status();
  return parseCpuCounters(text.value(), path);
}

double cpuUtilisation(const CpuCounters& before, const CpuCounters& after) {
  const double total = static_cast<double>(after.total - before.total);
  const double user = static_cast<double>(after.user() - before.user());
  // For example, user up 1 of 3 ticks: 33.33… × 100 = 3333.3, raised to 3334, giving 33.34.
  return wholeUpward(user / total * 100 * 100) / 100;
}

Status runCpuCheck(const CheckEnv& env) {
  Result<CpuCounters> before = readCpuCounters(env.procStat);
  if (!before.ok()) return before.status();
  env.clock->sleepFor(std::chrono::seconds(1));
  Result<CpuCounters> after = readCpuCounters(env.procStat);
  if (!after.ok()) return after.status();
  const double totalCpu = cpuUtilisation(before.value(), after.value());

  // The database is opened only after the measurement: no connection is held
  // during the pause.
  Result<CheckWrite> write = openForWriting(env);
  if (!write.ok()) return write.status();
  DB& db = *write.value().db;
  const std::string& createdAt = write.value().createdAt;
  Status s = insertRow(db, "INSERT INTO instance_cpu (created_at, value) VALUES (?,?)",
                       {createdAt, roundHalfAway(totalCpu)});
  if (!s.ok()) return s;
  releaseDatabase(write.value());
  if (env.log->enabled(Level::Info)) env.log->info("CPU Utilization: " + formatFixed(totalCpu, 0));
  return Status();
}

// Any error from the standard run ends the process with a fatal line.
void cpuCheck() { fatalOnError(runCpuCheck(CheckEnv::standard())); }

}  // namespace hrb
