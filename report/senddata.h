// The daily report job: wait a random while, collect, post.
#pragma once

#include <sys/types.h>
#include <sys/vfs.h>

#include <cstdint>
#include <functional>
#include <string>

#include "agent/clock.h"
#include "agent/status.h"
#include "report/report.h"
#include "report/upload.h"
#include "sampling/db.h"

namespace hrb {

// The vendor's endpoint, fixed when the agent is built.
extern const char kReportEndpoint[];

// Seconds allowed for the whole upload exchange.
inline constexpr int HttpClientTimeout = 30;

struct ReportEnv {
  std::string databasePath;
  std::string procMeminfo;
  std::string rootPath;
  std::string homePath;
  UploadOptions upload;
  // The hrb-agent-upload executable, or why it could not be found.
  Result<std::string> uploadHelper;
  std::chrono::milliseconds helperGrace;
  int64_t cpuCount;
  Clock* clock;
  std::function<int64_t(int64_t, int64_t)> random;

  // The fixed paths and endpoint, the helper beside the agent, the system
  // clock, the CPU count taken at start and the process's generator.
  static ReportEnv standard();
};

// Uniform in [min, max); reseeds the process-wide generator from the
// nanosecond clock at every call.
int64_t randomNumber(int64_t min, int64_t max);

// Logical CPUs in the affinity mask, counted at the first call (start-up
// makes that call); 1 when the mask cannot be read.
int64_t processCpuCount();

// What the disk size rule knows of one path: its device and the file
// system's statfs answer (all zeros, like DiskUsage, when unreadable).
struct DiskProbe {
  bool readable = false;
  dev_t device = 0;
  struct statfs fs {};
};
DiskProbe probeDisk(const std::string& path);

// One file system seen twice: the same device, or statfs answers equal in
// every size field. The latter catches one pool seen through two
// subvolumes (btrfs), which have devices of their own.
bool sameFileSystem(const DiskProbe& a, const DiskProbe& b);

// The disk size in bytes: "/" alone when "/home" is the same file system,
// else both added, unsigned, wrapping like the kernel's figures.
uint64_t totalDiskSize(const DiskProbe& root, const DiskProbe& home);
// Measures both paths with `probe`, so that a write between two readings of
// one pool does not make it count twice.
uint64_t totalDiskSize(const std::string& rootPath, const std::string& homePath,
                       const std::function<DiskProbe(const std::string&)>& probe = probeDisk);

// Reads the panel and measures the host. Each result set is released before
// the next statement, and the database before the host is measured.
Result<Data> collectReport(const ReportEnv& env, DB::Access access = DB::Access::ReadWrite);

Status runSendData(const ReportEnv& env);
void sendData();

}  // namespace hrb
