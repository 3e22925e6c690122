// The four per-minute checks against a real SQLite file with the sample
// panel schema.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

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

TEST_F(CheckTest, FailingThirdInsertKeepsTheFirstTwoRows) {
  execSql(db,
          "CREATE TRIGGER no15 BEFORE INSERT ON instance_load_average WHEN NEW.period = 15 "
          "BEGIN SELECT RAISE(ABORT, 'period 15 refused'); END");
  Status s = runLoadAverageCheck(env());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "period 15 refused");
  EXPECT_EQ(queryRows(db, "SELECT period, value FROM instance_load_average ORDER BY id"),
            (std::vector<std::string>{"1|0.52", "5|0.58"}));
  EXPECT_EQ(out(), "") << "no info line after a failure";
}

TEST_F(CheckTest, DiskWritesRootThenHomeWithZerosForAMissingHome) {
  ASSERT_TRUE(runDiskCheck(env()).ok());
  DiskStatus root = DiskUsage(dir.path());
  const std::string rootShare =
      std::to_string(static_cast<int>(roundHalfAway(diskUsageInPercent(root))));
  EXPECT_EQ(queryRows(db,
                      "SELECT created_at, disk, typeof(value), value FROM instance_disk_usage "
                      "ORDER BY id"),
            (std::vector<std::string>{"2024-05-06 10:34:00|/|real|" + rootShare + ".0",
                                      "2024-05-06 10:34:00|/home|real|0.0"}));
  EXPECT_EQ(out(), "[INFO]: 2024-05-06 10:34:00 - " + diskInformation("Root", root) +
                       "\n[INFO]: 2024-05-06 10:34:00 - Home Disk Percentage: 0.00, Total: 0.00 "
                       "GB, Avail: 0.00 GB, Used: 0.00 GB\n");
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

TEST_F(CheckTest, EachCheckWaitsForItsDatabaseTurn) {
  // While another writer of this process holds the turn, a check reads its
  // statistics but neither opens the database nor inserts; once the turn is
  // free it writes its rows.
  struct Case {
    const char* table;
    Status (*run)(const CheckEnv&);
    const char* rows;
  };
  const Case cases[] = {{"instance_cpu", runCpuCheck, "1"},
                        {"instance_memory", runMemoryCheck, "1"},
                        {"instance_load_average", runLoadAverageCheck, "3"},
                        {"instance_disk_usage", runDiskCheck, "2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string count = std::string("SELECT count(*) FROM ") + c.table;
    CheckEnv e = env(false);
    std::unique_lock<std::mutex> turn = takeDatabaseTurn();
    Status result = Status::error("not run");
    std::thread check([&] { result = c.run(e); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(queryRows(db, count), std::vector<std::string>{"0"});
    turn.unlock();
    check.join();
    EXPECT_TRUE(result.ok()) << result.text();
    EXPECT_EQ(queryRows(db, count), std::vector<std::string>{c.rows});
  }
}

}  // namespace
}  // namespace hrb::test
