/*
 * Records how full two file systems are. Both are measured before the database is opened. Then one
 * row per fixed label is inserted, each as its own insert, and the handle is released before any
 * info line is logged. The disk column always holds "/" and "/home", whatever paths the
 * environment names.
 */
#include "sampling/disk.h"

#include "sampling/constants.h"
#include "sampling/db.h"

namespace hrb {

double diskUsageInPercent(const DiskStatus& d) {
  // A file system that could not be measured reads all zeros and gives 0 here instead of dividing
  // by zero.
  if (d.All == 0) return 0;
  return static_cast<double>(d.Used) / static_cast<double>(d.All) * 100;
}

std::string diskInformation(const std::string& label, const DiskStatus& d) {
  // Gibibytes, though the line has always said GB.
  auto gib = [](uint64_t bytes) { return formatFixed(static_cast<double>(bytes) / GB, 2); };
  return label + " Disk Percentage: " + formatFixed(diskUsageInPercent(d), 2) +
         ", Total: " + gib(d.All) + " GB, Avail: " + gib(d.Avail) + " GB, Used: " + gib(d.Used) +
         " GB";
}

Status runDiskCheck(const CheckEnv& env) {
  const DiskStatus root = env.diskUsage(env.rootPath);
  const DiskStatus home = env.diskUsage(env.homePath);
  Result<CheckWrite> write = openForWriting(env);
  if (!write.ok()) return write.status();
  DB& db = *write.value().db;
  const std::string& createdAt = write.value().createdAt;
  // The disk column holds the fixed labels, whatever paths were examined.
  const std::pair<const char*, const DiskStatus*> rows[] = {{"/", &root}, {"/home", &home}};
  for (const auto& [disk, figures] : rows) {
    Status s =
        insertRow(db, "INSERT INTO instance_disk_usage (created_at, disk, value) VALUES (?,?,?)",
                  {createdAt, std::string(disk), roundHalfAway(diskUsageInPercent(*figures))});
    // A failing insert returns at once, leaving any earlier row in place and logging nothing.
    if (!s.ok()) return s;
  }
  releaseDatabase(write.value());
  if (env.log->enabled(Level::Info)) {
    env.log->info(diskInformation("Root", root));
    env.log->info(diskInformation("Home", home));
  }
  return Status();
}

void diskCheck() { fatalOnError(runDiskCheck(CheckEnv::standard())); }

}  // namespace hrb
