/*
 * Measures the used share of memory from the kernel's memory statistics. The file is read and
 * parsed into byte counts before the database is opened, so a broken file never touches it. The
 * share is computed from whole mebibytes, stored rounded half away from zero, and logged unrounded
 * after the handle is released.
 */
#include "sampling/memory.h"

#include <charconv>

#include "sampling/constants.h"
#include "sampling/db.h"

namespace hrb {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<MemoryFigures> parseMemoryFigures(const FileText& text, const std::string& path) {
  Lines lines = splitLines(text);
  MemoryFigures m;
  for (std::string_view line : lines.lines) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    // Only these five keys are kept; other lines, and lines without a colon, are skipped, and a
    // later line with the same key overwrites an earlier one.
    uint64_t* slot = key == "MemTotal"       ? &m.memTotal
                     : key == "MemFree"      ? &m.memFree
                     : key == "MemAvailable" ? &m.memAvailable
                     : key == "Buffers"      ? &m.buffers
                     : key == "Cached"       ? &m.cached
                                             : nullptr;
    if (!slot) continue;
    if (key == "MemAvailable") m.hasMemAvailable = true;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.back() == 'k' || value.back() == 'B')) value.remove_suffix(1);
    value = trimSpace(value);
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // An unparsable value changes nothing and is no error.
    if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) *slot = v * KB;
  }
  // Checked after the loop, so a read error is reported even when some lines were parsed.
  if (Status s = lineReaderError(lines, path); !s.ok()) return s;
  // Without MemAvailable, used falls back to subtracting free, buffers and cached from the total.
  m.used = m.hasMemAvailable ? m.memTotal - m.memAvailable
                             : m.memTotal - m.memFree - m.buffers - m.cached;
  return m;
}

Result<MemoryFigures> readMemoryFigures(const std::string& path) {
  Result<FileText> text = readFileText(path);
  if (!text.ok()) return text.status();
  return parseMemoryFigures(text.value(), path);
}

double memoryUsageInPercent(const MemoryFigures& m) {
  const uint64_t totalMiB = m.memTotal >> 20;
  const uint64_t usedMiB = m.used >> 20;
  // Both counts are rounded down to MiB first: 5533 of 15936 gives 34.72, stored as 35.
  return static_cast<double>(usedMiB) / static_cast<double>(totalMiB) * 100;
}

Status runMemoryCheck(const CheckEnv& env) {
  Result<MemoryFigures> memory = readMemoryFigures(env.procMeminfo);
  if (!memory.ok()) return memory.status();
  // Opened only after the statistics were read successfully.
  Result<CheckWrite> write = openForWriting(env);
  if (!write.ok()) return write.status();
  DB& db = *write.value().db;
  const std::string& createdAt = write.value().createdAt;
  const MemoryFigures& m = memory.value();
  const double percent = memoryUsageInPercent(m);
  Status s = insertRow(db, "INSERT INTO instance_memory (created_at, value) VALUES (?,?)",
                       {createdAt, roundHalfAway(percent)});
  if (!s.ok()) return s;
  releaseDatabase(write.value());
  if (env.log->enabled(Level::Info)) {
    env.log->info("Memory Percentage: " + formatFixed(percent, 2) +
                  ", Total: " + std::to_string(m.memTotal >> 20) +
                  " MB, Used: " + std::to_string(m.used >> 20) + " MB");
  }
  return Status();
}

void memoryCheck() { fatalOnError(runMemoryCheck(CheckEnv::standard())); }

}  // namespace hrb
