/*
 * Reads the three load averages through the environment, then stores one row per period (1, 5, 15)
 * as two-decimal text, releasing the database before the info line is written. A failed read
 * returns before the database is opened.
 */
#include "sampling/loadavg.h"

#include <cstdlib>

#include "sampling/db.h"

namespace hrb {

Result<LoadAverages> readLoadAverages() {
  LoadAverages l{};
  // getloadavg may return fewer than three samples; anything short of three is an error, and no
  // rows are written.
  if (getloadavg(l.data(), 3) != 3) return Status::error("failed to get loadavg");
  return l;
}

Status runLoadAverageCheck(const CheckEnv& env) {
  Result<LoadAverages> loadavg = env.loadAverages();
  if (!loadavg.ok()) return loadavg.status();
  Result<CheckWrite> write = openForWriting(env);
  if (!write.ok()) return write.status();
  DB& db = *write.value().db;
  const std::string& createdAt = write.value().createdAt;
  const LoadAverages& l = loadavg.value();
  const int64_t periods[3] = {1, 5, 15};
  // One prepared insert per row, each its own transaction: a failing later
  // insert leaves the earlier rows of the minute in place.
  for (int i = 0; i < 3; ++i) {
    Status s = insertRow(
        db, "INSERT INTO instance_load_average (created_at, period, value) VALUES (?,?,?)",
        {createdAt, periods[i], formatFixed(l[i], 2)});
    if (!s.ok()) return s;
  }
  releaseDatabase(write.value());
  if (env.log->enabled(Level::Info)) {
    // The log repeats the stored texts; the two spaces after "5 Minutes:" are part of the line.
    env.log->info("Load Average: 1 Minute: " + formatFixed(l[0], 2) + ", 5 Minutes:  " +
                  formatFixed(l[1], 2) + ", 15 Minutes: " + formatFixed(l[2], 2));
  }
  return Status();
}

void loadAverageCheck() { fatalOnError(runLoadAverageCheck(CheckEnv::standard())); }

}  // namespace hrb
