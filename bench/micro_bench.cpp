// Micro-benchmarks of the per-run work: each check against a temporary
// database, the readers, and the report for a large panel.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/resident.h"
#include "report/report.h"
#include "report/senddata.h"
#include "report/uploader.h"
#include "sampling/cpu.h"
#include "sampling/disk.h"
#include "sampling/loadavg.h"
#include "sampling/memory.h"

namespace hrb {
namespace {

// Time stands still and sleeping costs nothing: the CPU check's one-second
// pause is not what is measured.
class StillClock : public Clock {
 public:
  // Wall time is fixed and the monotonic time stays at its zero, so repeated runs see the same
  // instant.
  WallTime wallNow() override { return WallTime(std::chrono::seconds(1777000000)); }
  MonoTime monoNow() override { return MonoTime(); }
  void sleepUntil(MonoTime) override {}
  void sleepFor(std::chrono::nanoseconds) override {}
};

// Reads the schema file whole so it can go to sqlite3_exec as one script.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A temporary panel database with the schema, the given numbers of sites and users, and three
// config rows; it is deleted with its directory on destruction.
struct Panel {
  explicit Panel(int sites = 0, int users = 0) {
    // TMPDIR=/dev/shm puts the panel on a tmpfs, as bench/footprint does.
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/hrb-bench-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, which is why the template is a writable std::string.
    dir = mkdtemp(tmpl.data());
    db = dir + "/db.sq3";
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    sqlite3_exec(h, slurp(std::string(HRB_SOURCE_DIR) + "/panel/schema.sql").c_str(), nullptr,
                 nullptr, nullptr);
    // One transaction around all the inserts, closed by the COMMIT in the config statement, so
    // thousands of rows do not each commit alone.
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < sites; ++i) {
      std::string sql =
          "INSERT INTO site (created_at, domain_name, application) VALUES "
          "('2024-05-06 10:15:00', 'site" +
          std::to_string(i) + ".test', 'wordpress')";
      sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
    }
    for (int i = 0; i < users; ++i) {
      std::string sql =
          "INSERT INTO user (created_at, user_name, first_name, last_name, email) VALUES "
          "('2024-05-06 10:00:00', 'user" +
          std::to_string(i) + "', 'Ren\xc3\xa9', 'Lee & Co', 'u" + std::to_string(i) +
          "@example.test')";
      sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(h,
                 "INSERT INTO config (key, value) VALUES ('cloud', 'c'), ('instance_uid', 'u'), "
                 "('app_version', '2.0.0'); COMMIT",
                 nullptr, nullptr, nullptr);
    sqlite3_close(h);
  }
  ~Panel() { std::filesystem::remove_all(dir); }

  CheckEnv env() {
    // Made once for the whole process and writing to /dev/null, so the checks' logging prints
    // nothing.
    static Logger quiet(1, 1, "/dev/null", false, clock);
    // Only the database is the temporary one; the checks read this host's live /proc files and
    // mounts.
    return CheckEnv{db,      "/proc/stat",     "/proc/meminfo", "/",
                    "/home", readLoadAverages, &clock,          &quiet};
  }

  std::string dir, db;
  StillClock clock;
};

// One benchmark per check function, chosen at compile time; a failing run is marked skipped with
// the check's own error text.
template <Status (*Check)(const CheckEnv&)>
void BM_Check(benchmark::State& state) {
  Panel panel;
  CheckEnv env = panel.env();
  for (auto _ : state) {
    Status s = Check(env);
    if (!s.ok()) state.SkipWithError(s.text().c_str());
  }
}
BENCHMARK(BM_Check<runCpuCheck>)->Name("cpuCheck run");
BENCHMARK(BM_Check<runMemoryCheck>)->Name("memoryCheck run");
BENCHMARK(BM_Check<runLoadAverageCheck>)->Name("loadAverageCheck run");
BENCHMARK(BM_Check<runDiskCheck>)->Name("diskCheck run");

void BM_ReadCpuCounters(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(readCpuCounters("/proc/stat"));
}
BENCHMARK(BM_ReadCpuCounters)->Name("readCpuCounters");

void BM_ReadMemoryFigures(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(readMemoryFigures("/proc/meminfo"));
}
BENCHMARK(BM_ReadMemoryFigures)->Name("readMemoryFigures");

void BM_ReadLoadAverages(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(readLoadAverages());
}
BENCHMARK(BM_ReadLoadAverages)->Name("readLoadAverages");

void BM_DiskUsage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DiskUsage("/"));
}
BENCHMARK(BM_DiskUsage)->Name("DiskUsage");

// n sites and n users that differ only by the number appended to their names, with the same
// multi-byte and ampersand texts as the panel.
Data bigReport(int n) {
  Data d;
  d.server.Cpu = 4;
  d.server.Memory = 7961;
  for (int i = 0; i < n; ++i) {
    const std::string number = std::to_string(i);
    Domain site{"2024-05-06T10:15:00Z", "site", "8.1", "wordpress"};
    site.DomainName.append(number).append(".test");
    User user{"2024-05-06T10:00:00Z", "user", "Ren\xc3\xa9", "Lee & Co", "u"};
    user.UserName.append(number);
    user.Email.append(number).append("@example.test");
    d.harborline.Domains.push_back(std::move(site));
    d.harborline.Users.push_back(std::move(user));
  }
  return d;
}

void BM_EncodeReport(benchmark::State& state) {
  Data d = bigReport(10000);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = encodeReport(d);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  // Reports the size of the last encoding, the same for every iteration.
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeReport)
    ->Name("encodeReport 10000 sites + 10000 users")
    ->Unit(benchmark::kMillisecond);

void BM_EncodeForm(benchmark::State& state) {
  // Encoded once outside the loop, so only the form escaping is timed.
  std::string json = encodeReport(bigReport(10000));
  for (auto _ : state) benchmark::DoNotOptimize(encodeForm(json));
}
BENCHMARK(BM_EncodeForm)->Name("encodeForm of that report")->Unit(benchmark::kMillisecond);

// sendData up to the request: read the panel, measure the host, encode.
void BM_ReportUpToRequest(benchmark::State& state) {
  Panel panel(10000, 10000);
  ReportEnv env{
      panel.db,      "/proc/meminfo", "/", "/home",      UploadOptions{},
      std::string(), kHelperGrace,    4,   &panel.clock, [](int64_t min, int64_t) { return min; }};
  size_t body = 0;
  for (auto _ : state) {
    Result<Data> data = collectReport(env);
    if (!data.ok()) state.SkipWithError(data.error().c_str());
    // Times the whole path from reading the panel to the finished form body.
    body = encodeForm(encodeReport(data.value())).size();
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["body_bytes"] = static_cast<double>(body);
  // On Linux ru_maxrss is in kibibytes, so dividing by 1024 gives mebibytes; it is the peak for
  // the whole process so far, which is why the sweep benchmark is registered after this one.
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024;
}
BENCHMARK(BM_ReportUpToRequest)
    ->Name("sendData up to the request, 10000 sites + 10000 users")
    ->Unit(benchmark::kMillisecond);

// One minute's work as the agent does it: the four checks at once, each on a
// thread of its own, after the caches have gone cold as they do in the
// minute between runs. This, not the warm loops above, is what the resident
// agent pays per minute. Registered last: its sweep buffer would otherwise
// stand in the peak resident set that the report benchmark reports.
void BM_MinuteCold(benchmark::State& state) {
  settleProcessMemory();  // as the agent has it
  configureSqliteLibrary();
  Panel panel;
  CheckEnv env = panel.env();
  std::vector<char> sweep(64 << 20);
  for (auto _ : state) {
    state.PauseTiming();
    // Writing one byte in every 64 pulls the whole 64 MiB (64 << 20) buffer through the caches,
    // evicting the checks' data; the timer is paused so this does not count.
    for (size_t i = 0; i < sweep.size(); i += 64) sweep[i] = static_cast<char>(sweep[i] + 1);
    state.ResumeTiming();
    // Each check runs on its own thread, each wrapped in runThenRelease as the agent runs it;
    // results are discarded because only the time matters.
    std::thread jobs[] = {
        std::thread([&] { runThenRelease([&] { (void)runCpuCheck(env); }); }),
        std::thread([&] { runThenRelease([&] { (void)runMemoryCheck(env); }); }),
        std::thread([&] { runThenRelease([&] { (void)runLoadAverageCheck(env); }); }),
        std::thread([&] { runThenRelease([&] { (void)runDiskCheck(env); }); })};
    // All four finish before the next sweep starts.
    for (std::thread& t : jobs) t.join();
  }
}
// Process CPU time counts the work of all four threads, not only the main one.
BENCHMARK(BM_MinuteCold)
    ->Name("four checks, cold caches")
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace hrb

// Supplies main, which runs every benchmark registered above in order of registration.
BENCHMARK_MAIN();
