/*
 * Gathers the daily report and posts it. runSendData sleeps, then collectReport reads sites, users
 * and three config values from the panel database and measures memory, disk and CPUs. The encoded
 * form is then handed to the upload helper. ReportEnv carries every path, clock, generator and
 * count the run uses, so each can be replaced; standard() fills it for a real run.
 */
#include "report/senddata.h"

#include <sched.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <random>

#include "agent/logger.h"
#include "report/uploader.h"
#include "sampling/constants.h"
#include "sampling/db.h"
#include "sampling/diskusage.h"
#include "sampling/memory.h"

#ifndef HRB_REPORT_ENDPOINT
#define HRB_REPORT_ENDPOINT "https://report.harborline.example/"
#endif

namespace hrb {

const char kReportEndpoint[] = HRB_REPORT_ENDPOINT;

namespace {

// A single-row read: the first row's value, or empty text when there is none.
Status readConfig(DB& db, const std::string& sql, std::string& value) {
  Result<std::unique_ptr<Rows>> rows = db.query(sql);
  if (!rows.ok()) return rows.status();
  // With no row, value is left as the caller passed it; every caller here passes an empty string.
  if (rows.value()->next()) {
    Status s = rows.value()->scan({&value});
    if (!s.ok()) return s;
  }
  rows.value()->close();
  return Status();
}

int64_t countCpus() {
  // A mask sized to the host: the fixed cpu_set_t holds 1024 CPUs, and the
  // kernel refuses a mask smaller than its own with EINVAL.
  for (int capacity = 1024; capacity <= (1 << 22); capacity *= 2) {
    cpu_set_t* set = CPU_ALLOC(capacity);
    if (!set) return 1;
    const size_t size = CPU_ALLOC_SIZE(capacity);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    // errno is saved before CPU_FREE, which may change it.
    const int err = errno;
    const int n = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    // Every path out of countCpus gives at least 1, so a zero count from the mask is reported as
    // 1.
    if (rc == 0) return n > 0 ? n : 1;
    // EINVAL means the mask is still too small, so capacity doubles. With a 4096-CPU kernel mask,
    // 1024 and 2048 fail and 4096 succeeds. Any other error, or passing 1 << 22 (4,194,304), gives
    // 1.
    if (err != EINVAL) return 1;
  }
  return 1;
}

}  // namespace

ReportEnv ReportEnv::standard() {
  return ReportEnv{hrb::databasePath,
                   kProcMeminfo,
                   kRootPath,
                   kHomePath,
                   UploadOptions{kReportEndpoint, "", std::chrono::seconds(HttpClientTimeout)},
                   uploadHelperBeside(),
                   kHelperGrace,
                   processCpuCount(),
                   &Clock::system(),
                   randomNumber};
}

int64_t randomNumber(int64_t min, int64_t max) {
  static std::mutex mu;
  static std::mt19937_64 generator;
  std::lock_guard<std::mutex> lock(mu);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  generator.seed(static_cast<uint64_t>(nanos));
  // The draw covers 0 to max - min - 1, so randomNumber(3, 600) gives 3 to 599.
  std::uniform_int_distribution<int64_t> draw(0, max - min - 1);
  return min + draw(generator);
}

int64_t processCpuCount() {
  // A function-local static: countCpus runs once, on the first call, and later calls return the
  // stored count.
  static const int64_t count = countCpus();
  return count;
}

DiskProbe probeDisk(const std::string& path) {
  DiskProbe p;
  struct stat st {};
  // A path with an embedded NUL would be cut short by c_str and name another path, so it is
  // rejected. Any failure gives a default probe, unreadable and zeroed.
  if (path.find('\0') != std::string::npos || ::statfs(path.c_str(), &p.fs) != 0 ||
      ::stat(path.c_str(), &st) != 0)
    return DiskProbe{};
  p.readable = true;
  p.device = st.st_dev;
  return p;
}

bool sameFileSystem(const DiskProbe& a, const DiskProbe& b) {
  // An unreadable probe never matches, which makes totalDiskSize add both sides; the unreadable
  // side adds 0.
  if (!a.readable || !b.readable) return false;
  if (a.device == b.device) return true;
  return a.fs.f_bsize == b.fs.f_bsize && a.fs.f_blocks == b.fs.f_blocks &&
         a.fs.f_bfree == b.fs.f_bfree && a.fs.f_bavail == b.fs.f_bavail &&
         a.fs.f_files == b.fs.f_files && a.fs.f_ffree == b.fs.f_ffree;
}

uint64_t totalDiskSize(const DiskProbe& root, const DiskProbe& home) {
  const uint64_t rootAll = root.readable ? diskStatusFrom(root.fs).All : 0;
  const uint64_t homeAll = home.readable ? diskStatusFrom(home.fs).All : 0;
  // Example: "/" and "/home" on one device, 100 GB each, give 100 GB; on two separate file systems
  // they give 200 GB.
  return sameFileSystem(root, home) ? rootAll : rootAll + homeAll;
}

uint64_t totalDiskSize(const std::string& rootPath, const std::string& homePath,
                       const std::function<DiskProbe(const std::string&)>& probe) {
  // Free counts move while anything writes, so "/home" is read between two
  // readings of "/" and compared with both: one pool matches one of them
  // unless writes fell on both sides of it, and then the round is tried
  // again. Only file systems that differ in every round count twice.
  constexpr int kRounds = 5;
  DiskProbe root, home;
  for (int round = 0; round < kRounds; ++round) {
    root = probe(rootPath);
    home = probe(homePath);
    // Either path unreadable, or a match on the first reading, ends the rounds with this pair.
    if (!root.readable || !home.readable || sameFileSystem(root, home)) break;
    const DiskProbe rootAgain = probe(rootPath);
    if (sameFileSystem(rootAgain, home)) return totalDiskSize(rootAgain, home);
  }
  // After five rounds without a match, the last round's pair is summed as two file systems.
  return totalDiskSize(root, home);
}

Result<Data> collectReport(const ReportEnv& env, DB::Access access) {
  Data data;
  std::string cloud, serverUid, hrbVersion;
  {
    // The DB and its result sets live only inside this block, so the database is closed before the
    // values are copied into data.
    Result<std::unique_ptr<DB>> opened = DB::open(env.databasePath, access);
    if (!opened.ok()) return opened.status();
    DB& db = *opened.value();

    Result<std::unique_ptr<Rows>> sites =
        db.query("SELECT created_at, domain_name, application FROM site");
    if (!sites.ok()) return sites.status();
    while (sites.value()->next()) {
      Domain d;
      Status s = sites.value()->scan({&d.CreatedAt, &d.DomainName, &d.Application});
      if (!s.ok()) return s;
      data.harborline.Domains.push_back(std::move(d));
    }

    Result<std::unique_ptr<Rows>> users =
        db.query("SELECT created_at, user_name, first_name, last_name, email FROM user");
    if (!users.ok()) return users.status();
    while (users.value()->next()) {
      User u;
      Status s =
          users.value()->scan({&u.CreatedAt, &u.UserName, &u.FirstName, &u.LastName, &u.Email});
      if (!s.ok()) return s;
      data.harborline.Users.push_back(std::move(u));
    }

    Status s = readConfig(db, "SELECT value FROM config WHERE key = 'cloud' LIMIT 1", cloud);
    if (!s.ok()) return s;
    s = readConfig(db, "SELECT value FROM config WHERE key = 'instance_uid' LIMIT 1", serverUid);
    if (!s.ok()) return s;
    // No result set is open here, so measuring the host holds no read lock.
    Result<MemoryFigures> memory = readMemoryFigures(env.procMeminfo);
    if (!memory.ok()) return memory.status();
    // Shifting right by 20 divides the meminfo total by 1,048,576, truncating.
    data.server.Memory = static_cast<double>(memory.value().memTotal >> 20);
    // Integer division by GB truncates, so a disk just under one GB reports 0.
    data.server.Disk = static_cast<int64_t>(totalDiskSize(env.rootPath, env.homePath) / GB);
    data.server.Cpu = env.cpuCount;
    s = readConfig(db, "SELECT value FROM config WHERE key = 'app_version' LIMIT 1", hrbVersion);
    if (!s.ok()) return s;
  }
  data.server.Uid = serverUid;
  data.server.Cloud = cloud;
  data.harborline.Version = hrbVersion;
  return data;
}

Status runSendData(const ReportEnv& env) {
  // The wait is 3 to 599 seconds on env.clock, which a test can replace.
  env.clock->sleepFor(std::chrono::seconds(env.random(3, 600)));
  Result<Data> data = collectReport(env);
  if (!data.ok()) return data.status();
  // A missing helper is reported only after collection succeeds, worded as a post error against
  // the endpoint URL.
  if (!env.uploadHelper.ok()) return postError(env.upload.url, env.uploadHelper.error());
  return postFormViaHelper(env.uploadHelper.value(), env.upload,
                           encodeForm(encodeReport(data.value())), env.helperGrace);
}

void sendData() {
  Status s = runSendData(ReportEnv::standard());
  if (!s.ok()) logger().fatal(s.text());
}

}  // namespace hrb
