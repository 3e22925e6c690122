// The four per-minute checks against a real SQLite file with the sample
// panel schema.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "sampling/constants.h"
#include "sampling/cpu.h"
#include "sampling/disk.h"
#include "sampling/loadavg.h"
#include "sampling/memory.h"
#include "tests/testutil.h"

namespace hrb::test {
namespace {

const std::string kFixtures = std::string(HRB_SOURCE_DIR) + "/tests/fixtures/proc/";

// The CPU check pauses one second between its two readings; this clock puts
// the second reading in place during that pause.
class SwappingClock : public FakeClock {
 public:
  SwappingClock(WallTime t, std::string path, std::string after)
      : FakeClock(t), path_(std::move(path)), after_(std::move(after)) {}
  void sleepFor(std::chrono::nanoseconds d) override {
    writeFile(path_, after_);
    FakeClock::sleepFor(d);
  }

 private:
  std::string path_, after_;
};

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = createPanelDatabase(dir);
    writeFile(dir.file("stat"), readFile(kFixtures + "stat"));
    outFd = ::open(dir.file("stdout").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    logFd = ::open(dir.file("agent.log").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  }
  void TearDown() override {
    ::close(outFd);
    ::close(logFd);
  }

  CheckEnv env(bool verbose = true) {
    log = std::make_unique<Logger>(outFd, logFd, "agent.log", verbose, clock);
    return CheckEnv{db,
                    dir.file("stat"),
                    kFixtures + "meminfo",
                    dir.path(),
                    dir.file("no-home"),
                    [this]() -> Result<LoadAverages> { return loads; },
                    &clock,
                    log.get()};
  }
  std::string out() { return readFile(dir.file("stdout")); }

  TempDir dir;
  std::string db;
  SwappingClock clock{utc(2024, 5, 6, 10, 34, 0, 400), dir.file("stat"),
                      readFile(kFixtures + "stat.after")};
  std::unique_ptr<Logger> log;
  LoadAverages loads{0.52, 0.58, 0.59};
  int outFd = -1, logFd = -1;
};

TEST_F(CheckTest, CpuWritesRoundedShareAndLogsUnrounded) {
  ASSERT_TRUE(runCpuCheck(env()).ok());
  EXPECT_EQ(queryRows(db, "SELECT created_at, typeof(value), value FROM instance_cpu"),
            std::vector<std::string>{"2024-05-06 10:34:00|real|13.0"});
  EXPECT_EQ(out(), "[INFO]: 2024-05-06 10:34:01 - CPU Utilization: 12\n");
  EXPECT_EQ(readFile(dir.file("agent.log")), out());
}

TEST_F(CheckTest, CpuOpensTheDatabaseOnlyAfterItsPause) {
  // The panel's database appears during the one-second pause: a check that
  // opened it before the pause would find nothing there.
  struct DatabaseArrives : SwappingClock {
    using SwappingClock::SwappingClock;
    std::string away, db;
    void sleepFor(std::chrono::nanoseconds d) override {
      ::rename(away.c_str(), db.c_str());
      SwappingClock::sleepFor(d);
    }
  } arriving(clock.wall, dir.file("stat"), readFile(kFixtures + "stat.after"));
  arriving.away = db + ".away";
  arriving.db = db;
  ASSERT_EQ(::rename(db.c_str(), arriving.away.c_str()), 0);
  CheckEnv e = env();
  e.clock = &arriving;
  Status s = runCpuCheck(e);
  ASSERT_TRUE(s.ok()) << s.text();
  EXPECT_EQ(queryRows(db, "SELECT count(*) FROM instance_cpu"), std::vector<std::string>{"1"});
}

TEST_F(CheckTest, CpuWithoutTicksStoresNullAndLogsNaN) {
  writeFile(dir.file("stat"), readFile(kFixtures + "stat.after"));
  ASSERT_TRUE(runCpuCheck(env()).ok());
  EXPECT_EQ(queryRows(db, "SELECT typeof(value) FROM instance_cpu"),
            std::vector<std::string>{"null"});
  EXPECT_EQ(out(), "[INFO]: 2024-05-06 10:34:01 - CPU Utilization: NaN\n");
}

TEST_F(CheckTest, MemoryWorkedExample) {
  ASSERT_TRUE(runMemoryCheck(env()).ok());
  EXPECT_EQ(queryRows(db, "SELECT created_at, typeof(value), value FROM instance_memory"),
            std::vector<std::string>{"2024-05-06 10:34:00|real|35.0"});
  EXPECT_EQ(out(),
            "[INFO]: 2024-05-06 10:34:00 - Memory Percentage: 34.72, Total: 15936 MB, Used: "
            "5533 MB\n");
}

TEST_F(CheckTest, LoadAverageWritesThreeTextRowsInPeriodOrder) {
  loads = {0.125, 0.375, 12.3};
  ASSERT_TRUE(runLoadAverageCheck(env()).ok());
  EXPECT_EQ(queryRows(db,
                      "SELECT created_at, period, typeof(value), value FROM "
                      "instance_load_average ORDER BY id"),
            (std::vector<std::string>{"2024-05-06 10:34:00|1|text|0.12",
                                      "2024-05-06 10:34:00|5|text|0.38",
                                      "2024-05-06 10:34:00|15|text|12.30"}));
  EXPECT_EQ(out(),
            "[INFO]: 2024-05-06 10:34:00 - Load Average: 1 Minute: 0.12, 5 Minutes:  0.38, 15 "
            "Minutes: 12.30\n");
}

TEST_F(CheckTest, LoadAverageFailureWritesNothing) {
  CheckEnv e = env();
  e.loadAverages = [] { return Result<LoadAverages>(Status::error("failed to get loadavg")); };
  Status s = runLoadAverageCheck(e);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "failed to get loadavg");
  EXPECT_TRUE(queryRows(db, "SELECT * FROM instance_load_average").empty());
}

// One case per check: its table, the trigger that refuses its last insert,
// and the rows that stay. Each insert is a transaction of its own, and no
// info line follows a failure.
struct LastInsertCase {
  const char* table;
  Status (*run)(const CheckEnv&);
  const char* refuseWhen;  // the trigger's WHEN clause, on the last row
  const char* kept;        // the rows left, by "SELECT count(*)"
};

class CheckLastInsert : public CheckTest, public ::testing::WithParamInterface<LastInsertCase> {};

TEST_P(CheckLastInsert, FailsKeepingEarlierRowsAndLogsNothing) {
  const LastInsertCase& c = GetParam();
  execSql(db, std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + c.table + " WHEN " +
                  c.refuseWhen + " BEGIN SELECT RAISE(ABORT, 'last row refused'); END");
  Status s = c.run(env());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "last row refused");
  EXPECT_EQ(queryRows(db, std::string("SELECT count(*) FROM ") + c.table),
            std::vector<std::string>{c.kept});
  EXPECT_EQ(out(), "") << "no info line after a failure";
}

INSTANTIATE_TEST_SUITE_P(
    Checks, CheckLastInsert,
    ::testing::Values(
        LastInsertCase{"instance_cpu", runCpuCheck, "1", "0"},
        LastInsertCase{"instance_memory", runMemoryCheck, "1", "0"},
        LastInsertCase{"instance_load_average", runLoadAverageCheck, "NEW.period = 15", "2"},
        LastInsertCase{"instance_disk_usage", runDiskCheck, "NEW.disk = '/home'", "1"}),
    [](const auto& info) { return std::string(info.param.table); });

TEST_F(CheckTest, FailingThirdLoadInsertKeepsPeriodsOneAndFive) {
  execSql(db,
          "CREATE TRIGGER no15 BEFORE INSERT ON instance_load_average WHEN NEW.period = 15 "
          "BEGIN SELECT RAISE(ABORT, 'period 15 refused'); END");
  ASSERT_FALSE(runLoadAverageCheck(env()).ok());
  EXPECT_EQ(queryRows(db, "SELECT period, value FROM instance_load_average ORDER BY id"),
            (std::vector<std::string>{"1|0.52", "5|0.58"}));
}

TEST_F(CheckTest, DiskWritesRootThenHomeWithZerosForAMissingHome) {
  // 8 GiB with 7 free, 6.5 of them for everyone: used 12.5 %, a tie that
  // the row rounds away from zero and the line shows as it is.
  CheckEnv e = env();
  e.diskUsage = [&](const std::string& path) {
    if (path != dir.path()) return DiskUsage(path);
    return DiskStatus{8 * GB, 1 * GB, 7 * GB, 6 * GB + GB / 2};
  };
  ASSERT_TRUE(runDiskCheck(e).ok());
  EXPECT_EQ(queryRows(db,
                      "SELECT created_at, disk, typeof(value), value FROM instance_disk_usage "
                      "ORDER BY id"),
            (std::vector<std::string>{"2024-05-06 10:34:00|/|real|13.0",
                                      "2024-05-06 10:34:00|/home|real|0.0"}));
  EXPECT_EQ(out(),
            "[INFO]: 2024-05-06 10:34:00 - Root Disk Percentage: 12.50, Total: 8.00 GB, Avail: "
            "6.50 GB, Used: 1.00 GB\n"
            "[INFO]: 2024-05-06 10:34:00 - Home Disk Percentage: 0.00, Total: 0.00 GB, Avail: "
            "0.00 GB, Used: 0.00 GB\n");
}

TEST_F(CheckTest, QuietModeWritesRowsButNoLines) {
  CheckEnv e = env(false);
  ASSERT_TRUE(runMemoryCheck(e).ok());
  ASSERT_TRUE(runLoadAverageCheck(e).ok());
  ASSERT_TRUE(runDiskCheck(e).ok());
  EXPECT_EQ(out(), "");
  EXPECT_EQ(queryRows(db, "SELECT count(*) FROM instance_disk_usage"),
            std::vector<std::string>{"2"});
}

TEST_F(CheckTest, StatisticsAreReadBeforeTheDatabaseIsOpened) {
  // A broken statistics file fails the run before the database is touched.
  CheckEnv e = env();
  e.databasePath = dir.file("missing.sq3");
  e.procMeminfo = dir.file("no-meminfo");
  Status s = runMemoryCheck(e);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "open " + dir.file("no-meminfo") + ": no such file or directory");

  e = env();
  e.databasePath = dir.file("missing.sq3");
  s = runDiskCheck(e);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "unable to open database file: no such file or directory");
}

TEST_F(CheckTest, ChecksRunningTogetherAllLand) {
  // The four checks of one minute write through connections of their own.
  std::vector<std::thread> threads;
  CheckEnv e = env(false);
  std::vector<Status> results(3);
  threads.emplace_back([&] { results[0] = runMemoryCheck(e); });
  threads.emplace_back([&] { results[1] = runLoadAverageCheck(e); });
  threads.emplace_back([&] { results[2] = runDiskCheck(e); });
  for (auto& t : threads) t.join();
  for (const Status& s : results) EXPECT_TRUE(s.ok()) << s.text();
  EXPECT_EQ(queryRows(db,
                      "SELECT (SELECT count(*) FROM instance_memory), (SELECT count(*) FROM "
                      "instance_load_average), (SELECT count(*) FROM instance_disk_usage)"),
            std::vector<std::string>{"1|3|2"});
}

// Whether this process has the file open, through any descriptor.
bool processHoldsOpen(const std::string& path) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(entry.path(), linkError) == path) return true;
  }
  return false;
}

TEST_F(CheckTest, AnInfoLineThatBlocksHoldsNothingOfTheDatabase) {
  // Standard output a full pipe that nobody reads: each check inserts, then
  // blocks on its info line. By then it has released its handle, so the
  // other checks' rows land and another writer takes the file at once.
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC), 0);
  const std::string filler(65536, 'x');
  while (::write(pipeFds[1], filler.data(), filler.size()) > 0) {
  }
  ::fcntl(pipeFds[1], F_SETFL, 0);  // from now on a write blocks
  Logger blocked(pipeFds[1], logFd, "agent.log", true, clock);
  CheckEnv e = env();
  e.log = &blocked;

  struct Case {
    const char* table;
    Status (*run)(const CheckEnv&);
  };
  const Case cases[] = {{"instance_cpu", runCpuCheck},
                        {"instance_memory", runMemoryCheck},
                        {"instance_load_average", runLoadAverageCheck},
                        {"instance_disk_usage", runDiskCheck}};
  // The CPU check moves its clock during its pause: a clock of its own, so
  // that the threads share nothing that is written.
  SwappingClock cpuClock{clock.wall, dir.file("stat"), readFile(kFixtures + "stat.after")};
  CheckEnv cpuEnv = e;
  cpuEnv.clock = &cpuClock;
  std::vector<std::thread> stuck;
  for (const Case& c : cases) {
    const CheckEnv& mine = c.run == runCpuCheck ? cpuEnv : e;
    stuck.emplace_back([&mine, &c] { c.run(mine); });
  }
  // Every check inserts, whatever the others' lines are doing.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 5000);
  auto counts = [&] {
    std::string text;
    sqlite3_exec(
        other,
        "SELECT (SELECT count(*) FROM instance_cpu) || '/' || (SELECT count(*) FROM "
        "instance_memory) || '/' || (SELECT count(*) FROM instance_load_average) || '/' || "
        "(SELECT count(*) FROM instance_disk_usage)",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) = values[0];
          return 0;
        },
        &text, nullptr);
    return text;
  };
  for (int i = 0; i < 500 && counts() != "1/1/3/2"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(counts(), "1/1/3/2");
  // Give the last check time to reach its blocked line, then look: no
  // handle of the file is open, and a writer with no patience gets it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  sqlite3_busy_timeout(other, 0);
  EXPECT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_FALSE(processHoldsOpen(db));

  // A reader at last: the lines go through and the checks return.
  std::thread drain([&] {
    char buf[65536];
    while (::read(pipeFds[0], buf, sizeof buf) > 0) {
    }
  });
  for (auto& t : stuck) t.join();
  ::close(pipeFds[1]);
  drain.join();
  ::close(pipeFds[0]);
}

}  // namespace
}  // namespace hrb::test
