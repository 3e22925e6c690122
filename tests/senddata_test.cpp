// The daily report job end to end: a real panel database, the real upload
// to a TLS server on 127.0.0.1, and a clock that does not make it wait.
#include "report/senddata.h"

#include <gtest/gtest.h>

#include <random>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <thread>

#include "report/uploader.h"
#include "sampling/constants.h"
#include "sampling/diskusage.h"
#include "tests/testutil.h"

namespace hrb::test {
namespace {

const std::string kFixtures = std::string(HRB_SOURCE_DIR) + "/tests/fixtures/proc/";

class SendDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Asserting here stops each test at once when the local TLS server did not start.
    ASSERT_TRUE(server.running());
    db = createPanelDatabase(dir);
    // The expected reports give memory as 7961, which is MemTotal's 8152412 kB divided by 1024
    // with the fraction dropped.
    writeFile(dir.file("meminfo"), "MemTotal:        8152412 kB\nMemAvailable:    1 kB\n");
  }

  ReportEnv env() {
    // Fields in order: the database path; the meminfo file; root and home paths that do not exist,
    // hence disk 0 in the reports; upload options for the local server with its CA and a 10 s
    // limit; the built helper; a 15 s value; 4 CPUs, reported as cpu 4; the fake clock; and a
    // random source that records each requested range and always returns 3.
    return ReportEnv{db,
                     dir.file("meminfo"),
                     dir.file("no-root"),
                     dir.file("no-home"),
                     UploadOptions{server.url("/"), server.caFile(), std::chrono::seconds(10)},
                     std::string(HRB_UPLOAD_HELPER),
                     std::chrono::seconds(15),
                     4,
                     &clock,
                     [this](int64_t min, int64_t max) {
                       drawn.push_back({min, max});
                       return int64_t{3};
                     }};
  }

  // The JSON text the server received, decoded from the form body.
  std::string receivedJson() {
    // Returns a bracketed note instead of JSON when the server saw no request or several, or when
    // the body is not a payload field, so a failed comparison shows what went wrong.
    auto requests = server.requests();
    if (requests.size() != 1) return "<" + std::to_string(requests.size()) + " requests>";
    std::string body = requests[0].substr(requests[0].find("\r\n\r\n") + 4);
    if (body.rfind("payload=", 0) != 0) return "<no payload>";
    std::string out;
    // Undoes form encoding from index 8, just past "payload=": '+' becomes a space and %XX becomes
    // the byte with that hex value, so multi-byte UTF-8 comes back as raw bytes.
    for (size_t i = 8; i < body.size(); ++i) {
      if (body[i] == '+') {
        out += ' ';
      } else if (body[i] == '%') {
        out += static_cast<char>(std::stoi(body.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += body[i];
      }
    }
    return out;
  }

  TempDir dir;
  TlsServer server;
  std::string db;
  FakeClock clock{utc(2024, 5, 6, 8, 8, 0)};
  // Each (min, max) range the job asked the random source for, in call order.
  std::vector<std::pair<int64_t, int64_t>> drawn;
};

TEST_F(SendDataTest, EmptyPanelIsStillReported) {
  // With no rows and no config, every text field and both lists are empty, yet one report is still
  // posted. The delay is asked for in the range 3 to 600, and the drawn 3 moves the fake clock by
  // exactly 3 s.
  ASSERT_TRUE(runSendData(env()).ok());
  EXPECT_EQ(drawn, (std::vector<std::pair<int64_t, int64_t>>{{3, 600}}));
  EXPECT_EQ(clock.wall, utc(2024, 5, 6, 8, 8, 3)) << "the random delay comes first";
  EXPECT_EQ(
      receivedJson(),
      R"({"server":{"uid":"","cloud":"","cpu":4,"memory":7961,"disk":0,"architecture":"amd64"},)"
      R"("harborline":{"version":"","edition":"ce","domains":[],"users":[]}})");
}

TEST_F(SendDataTest, ThePanelIsReadOnlyAfterTheRandomWait) {
  // A site that the panel adds during the wait is in the report.
  struct PanelChangesMeanwhile : FakeClock {
    using FakeClock::FakeClock;
    std::string db;
    // The insert runs each time the job sleeps on this clock, before the sleep itself. Finding
    // late.test in the report shows the tables are read only after the wait.
    void sleepFor(std::chrono::nanoseconds d) override {
      execSql(db,
              "INSERT INTO site (created_at, domain_name, application) VALUES "
              "('2024-05-06 08:08:01', 'late.test', 'app-1')");
      FakeClock::sleepFor(d);
    }
  } panelClock(clock.wall);
  // This clock starts at the fixture clock's wall time and writes to the same database file.
  panelClock.db = db;
  ReportEnv e = env();
  e.clock = &panelClock;
  ASSERT_TRUE(runSendData(e).ok());
  EXPECT_NE(receivedJson().find("\"domainName\":\"late.test\""), std::string::npos)
      << receivedJson();
}

TEST_F(SendDataTest, PanelRowsReachTheReportInDatabaseOrder) {
  // There are two cloud rows, and the report takes c-01, the one inserted first. Times stored as
  // "YYYY-MM-DD HH:MM:SS" come out in ISO 8601 with a Z, and phpVersion is 8.1 for both sites
  // although no such column is filled.
  execSql(db,
          "INSERT INTO site (created_at, domain_name, application) VALUES "
          "('2024-05-06 10:15:00', 'shop.test', 'app-1'), ('2024-05-07 11:00:00', 'b.test', 'wp');"
          "INSERT INTO user (created_at, user_name, first_name, last_name, email) VALUES "
          "('2024-05-06 10:00:00', 'ann', 'Ren\xc3\xa9', 'Lee & Co', '');"
          "INSERT INTO config (key, value) VALUES ('cloud', 'c-01'), ('cloud', 'c-02'),"
          "('instance_uid', 'u-0001'), ('app_version', '2.0.0');");
  ASSERT_TRUE(runSendData(env()).ok());
  EXPECT_EQ(
      receivedJson(),
      R"({"server":{"uid":"u-0001","cloud":"c-01","cpu":4,"memory":7961,"disk":0,"architecture":"amd64"},)"
      R"("harborline":{"version":"2.0.0","edition":"ce","domains":[)"
      R"({"createdAt":"2024-05-06T10:15:00Z","domainName":"shop.test","phpVersion":"8.1","application":"app-1"},)"
      R"({"createdAt":"2024-05-07T11:00:00Z","domainName":"b.test","phpVersion":"8.1","application":"wp"}],)"
      R"("users":[{"createdAt":"2024-05-06T10:00:00Z","userName":"ann","firstName":"Ren)"
      "\xc3\xa9"
      R"(","lastName":"Lee \u0026 Co","email":""}]}})");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("firstName%22%3A%22Ren%C3%A9%22"), std::string::npos);
}

TEST_F(SendDataTest, NullInAnyColumnEndsTheRunAndNothingIsSent) {
  // Each case stores a single NULL in a column the report reads. The site case first moves the
  // table aside and recreates site with three columns and no constraints before inserting its
  // NULL. The expected texts number columns within each query, so value is index 0 for config.
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"INSERT INTO site (created_at, domain_name, application) VALUES ('2024-01-01', 'a', 'b');"
       "CREATE TABLE s2 AS SELECT * FROM site; DROP TABLE site;"
       "CREATE TABLE site (created_at DATETIME, domain_name TEXT, application TEXT);"
       "INSERT INTO site VALUES ('2024-01-01', NULL, 'b')",
       "sql: Scan error on column index 1, name \"domain_name\": converting NULL to string is "
       "unsupported"},
      {"INSERT INTO user (created_at, user_name, first_name, last_name, email) VALUES "
       "('2024-01-01', 'ann', 'Ann', 'Lee', NULL)",
       "sql: Scan error on column index 4, name \"email\": converting NULL to string is "
       "unsupported"},
      {"INSERT INTO config (key, value) VALUES ('app_version', NULL)",
       "sql: Scan error on column index 0, name \"value\": converting NULL to string is "
       "unsupported"},
  };
  for (const Case& c : cases) {
    // Each case gets its own folder and database; reassigning db is what makes env() point at it.
    TempDir caseDir;
    db = createPanelDatabase(caseDir);
    execSql(db, c.sql);
    Status s = runSendData(env());
    ASSERT_FALSE(s.ok()) << c.sql;
    EXPECT_EQ(s.text(), c.error);
  }
  // None of the three failures posted anything.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SendDataTest, DatabaseAndUploadErrorsCarryTheirTexts) {
  ReportEnv e = env();
  // A path with nothing behind it: the run fails with the open error rather than working on an
  // empty database.
  e.databasePath = dir.file("missing.sq3");
  Status s = runSendData(e);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "unable to open database file: no such file or directory");

  e = env();
  // A CA file that did not sign the server's certificate, so the TLS check fails; only the Post
  // "URL" prefix of the text is checked.
  e.upload.caFile = server.otherCaFile();
  s = runSendData(e);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text().rfind("Post \"" + server.url("/") + "\": ", 0), 0u) << s.text();
}

TEST_F(SendDataTest, NoReadStaysOpenWhileTheReportIsUploaded) {
  // The server answers only after 2 s; meanwhile a writer must get through
  // at once, which it cannot while a read holds the file's shared lock.
  execSql(db, "INSERT INTO site (created_at, domain_name, application) VALUES ('x', 'a', 'b')");
  ReportEnv e = env();
  e.upload.url = server.url("/slowheaders/2");
  std::thread job([&] { EXPECT_TRUE(runSendData(e).ok()); });
  // Waits up to 500 × 20 ms = 10 s for the request to arrive, so the write below happens while the
  // upload is still under way.
  for (int i = 0; i < 500 && server.requests().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(server.requests().empty()) << "the report never reached the server";
  sqlite3* writer = nullptr;
  // This connection sets no busy timeout, so SQLite would return SQLITE_BUSY at once if the job
  // still held a read lock; SQLITE_OK shows the read had finished.
  ASSERT_EQ(sqlite3_open(db.c_str(), &writer), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(writer, "INSERT INTO instance_cpu (created_at, value) VALUES ('t', 1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(writer);
  // Waits for the slow answer so that the job's own check runs before the fixture is torn down.
  job.join();
}

TEST_F(SendDataTest, MissingOrBrokenHelperIsAnUploadError) {
  ReportEnv e = env();
  // A helper path with nothing behind it fails at start-up, and the error appears under the usual
  // Post prefix.
  e.uploadHelper = dir.file("no-such-helper");
  Status s = runSendData(e);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "Post \"" + server.url("/") + "\": cannot start upload helper " +
                          dir.file("no-such-helper") + ": no such file or directory");

  // The lookup goes through a link that does not exist, and its readlink error reaches the status
  // text under the same prefix. Neither case sends a request.
  e.uploadHelper = uploadHelperBeside(dir.file("no-such-link"));
  s = runSendData(e);
  EXPECT_EQ(s.text(), "Post \"" + server.url("/") + "\": cannot find the upload helper: readlink " +
                          dir.file("no-such-link") + ": no such file or directory");
  EXPECT_TRUE(server.requests().empty());
}

// Stand-ins for the helper, each run with a body far larger than a socket's
// buffer, so that handing it over can only finish if the helper reads.
struct HelperCase {
  const char* name;
  const char* script;  // after "#!/bin/sh\n"; $1 is the URL
  const char* cause;   // after "Post \"URL\": "; empty for success
};

class HelperTest : public ::testing::TestWithParam<HelperCase> {};

// The body is 8 << 20 = 8388608 bytes, so handing it over takes many writes while the 1 s limit
// runs; the 30 s bound only catches a hang.
TEST_P(HelperTest, EndsWithinTheDeadlineWithItsVerdict) {
  const HelperCase& c = GetParam();
  TempDir dir;
  const std::string helper = dir.file("helper");
  writeFile(helper, std::string("#!/bin/sh\n") + c.script);
  chmod(helper.c_str(), 0755);
  // signal sets SIG_DFL and returns the previous disposition, so this checks that nothing in the
  // process ignores SIGPIPE. With the default, a write to a helper that has already died would end
  // this process, so the dying-helper cases also check that the upload code does not let that
  // happen.
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL) << "the agent takes no SIGPIPE";
  const UploadOptions options{"https://report.test/", "", std::chrono::seconds(1)};
  const auto started = std::chrono::steady_clock::now();
  Status s = postFormViaHelper(helper, options, std::string(8 << 20, 'x'), std::chrono::seconds(1));
  // One second of exchange and one of grace; far more would mean it hung.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // An empty cause marks a case that must succeed; otherwise the whole status text is compared.
  if (*c.cause) {
    EXPECT_EQ(s.text(), std::string("Post \"https://report.test/\": ") + c.cause);
  } else {
    EXPECT_TRUE(s.ok()) << s.text();
  }
}

// Helpers that never answer hit the 1 s limit, and those that end without answering report their
// exit status or signal. In reports_an_error, the helper's "error" line is followed by its
// message, which becomes the status text unchanged. The last argument names each instance after
// its case.
INSTANTIATE_TEST_SUITE_P(
    Upload, HelperTest,
    ::testing::Values(
        HelperCase{"never_reads", "exec sleep 600\n", "upload helper did not finish in time"},
        HelperCase{"dies_at_once", "kill -9 $$\n", "upload helper ended by signal 9"},
        HelperCase{"closes_its_output_and_stays", "exec >&-; cat >/dev/null; exec sleep 600\n",
                   "upload helper did not finish in time"},
        HelperCase{"exits_at_once", "exit 3\n", "upload helper ended with status 3"},
        HelperCase{"dies_after_reading_part", "head -c 100000 >/dev/null; kill -9 $$\n",
                   "upload helper ended by signal 9"},
        // The endpoint answered: the run counts as done, whatever follows.
        HelperCase{"killed_after_the_answer", "cat >/dev/null; echo answered; kill -9 $$\n", ""},
        HelperCase{"hangs_after_the_answer", "cat >/dev/null; echo answered; exec sleep 600\n", ""},
        HelperCase{"reports_an_error", "cat >/dev/null; printf 'error\\nPost \"%s\": refused' $1\n",
                   "refused"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Helper, StartsWithAnEmptyEnvironment) {
  TempDir dir;
  const std::string helper = dir.file("helper");
  // The helper writes out the environment it started with. SSLKEYLOGFILE is set in this process
  // just for the call, and an empty file shows that even this variable was not passed on.
  writeFile(helper, "#!/bin/sh\ncat /proc/$$/environ >" + dir.file("environ") +
                        "; cat >/dev/null; echo ok\n");
  chmod(helper.c_str(), 0755);
  setenv("SSLKEYLOGFILE", dir.file("keys").c_str(), 1);
  Status s = postFormViaHelper(helper, UploadOptions{"https://report.test/", "", {}}, "payload=x");
  unsetenv("SSLKEYLOGFILE");
  ASSERT_TRUE(s.ok()) << s.text();
  EXPECT_EQ(readFile(dir.file("environ")), "");
}

TEST(Helper, InheritsNothingButTheStandardStreams) {
  // A descriptor that the process holds without close-on-exec stays
  // behind: the stand-in sees 0, 1 and 2, and 3 for the folder ls reads.
  TempDir dir;
  const std::string helper = dir.file("helper");
  writeFile(helper,
            "#!/bin/sh\nls -1 /proc/self/fd >" + dir.file("fds") + "\ncat >/dev/null; echo ok\n");
  chmod(helper.c_str(), 0755);
  // Opened without O_CLOEXEC, so only the upload code itself can keep this descriptor from
  // reaching the helper.
  const int held = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(held, 0);
  Status s = postFormViaHelper(helper, UploadOptions{"https://report.test/", "", {}}, "payload=x");
  ::close(held);
  ASSERT_TRUE(s.ok()) << s.text();
  EXPECT_EQ(readFile(dir.file("fds")), "0\n1\n2\n3\n");
}

TEST(Helper, PostsOnlyABodyThatArrivedWhole) {
  // The real helper, told to expect more than its input holds: it fails and
  // sends nothing.
  TlsServer server;
  ASSERT_TRUE(server.running());
  // The fourth argument, 10, is the body length the helper expects (the message counts 0 of 10
  // bytes). With nothing on stdin it prints "error" and its message, exits 1 and sends no request.
  ProcessResult r = runProcess(
      {HRB_UPLOAD_HELPER, server.url("/"), "5000", "10", server.caFile()});  // stdin is empty
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "error\nPost \"" + server.url("/") + "\": report body incomplete: 0 of 10 bytes");
  EXPECT_TRUE(server.requests().empty());
}

TEST(Helper, IsNeverLookedUpRelativeToTheWorkingFolder) {
  // /proc/self/exe links to this test binary, and the helper path found beside it is absolute. A
  // link that cannot be read gives an error that names readlink and the path.
  Result<std::string> beside = uploadHelperBeside("/proc/self/exe");
  ASSERT_TRUE(beside.ok());
  EXPECT_EQ(beside.value().front(), '/');
  Result<std::string> unreadable = uploadHelperBeside("/nonexistent/exe");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(),
            "cannot find the upload helper: readlink /nonexistent/exe: no such file or directory");
}

TEST(RandomNumber, StaysWithinItsBounds) {
  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    // Draws lie in [3, 600): the upper bound is never returned, as randomNumber(7, 8) always
    // giving 7 confirms. 2000 draws over 597 values should hit well over 100 of them.
    int64_t n = randomNumber(3, 600);
    ASSERT_GE(n, 3);
    ASSERT_LT(n, 600);
    seen.insert(n);
  }
  EXPECT_GT(seen.size(), 100u) << "draws should spread over the range";
  for (int i = 0; i < 100; ++i) EXPECT_EQ(randomNumber(7, 8), 7);
}

// Builds a readable probe with 4096-byte blocks and available blocks equal to free blocks. Inode
// counts default to 1000 total and 900 free, so cases differ only where they pass other values.
DiskProbe probe(dev_t device, uint64_t blocks, uint64_t free, uint64_t files = 1000,
                uint64_t freeFiles = 900) {
  DiskProbe p;
  p.readable = true;
  p.device = device;
  p.fs.f_bsize = 4096;
  p.fs.f_blocks = blocks;
  p.fs.f_bfree = free;
  p.fs.f_bavail = free;
  p.fs.f_files = files;
  p.fs.f_ffree = freeFiles;
  return p;
}

TEST(TotalDiskSize, CountsOneFileSystemOnceAndTwoTwice) {
  const uint64_t gib50 = 53687091200, blocks50 = gib50 / 4096;
  // Devices that differ but report the same size, free blocks and inode counts are taken as one
  // pool and counted once; any difference in free blocks or free inodes counts both. An unreadable
  // probe adds nothing. In sum_wraps each side is 2^51 blocks × 4096 = 2^63 bytes, and the two add
  // up to 2^64, which wraps a uint64_t to 0.
  struct Case {
    const char* name;
    DiskProbe root, home;
    uint64_t bytes;
  } cases[] = {
      {"same_device", probe(1, blocks50, 10), probe(1, blocks50, 10), gib50},
      {"one_pool_two_subvolumes", probe(1, blocks50, 10), probe(2, blocks50, 10), gib50},
      {"equal_size_other_use", probe(1, blocks50, 10), probe(2, blocks50, 11), 2 * gib50},
      {"equal_size_other_inodes", probe(1, blocks50, 10), probe(2, blocks50, 10, 1000, 899),
       2 * gib50},
      {"different_sizes", probe(1, blocks50, 10), probe(2, 2 * blocks50, 10), 3 * gib50},
      {"home_unreadable", probe(1, blocks50, 10), DiskProbe{}, gib50},
      {"both_unreadable", DiskProbe{}, DiskProbe{}, 0},
      // Sizes beyond what the kernel can hold still add without a trap.
      {"sum_wraps", probe(1, uint64_t{1} << 51, 0), probe(2, uint64_t{1} << 51, 1), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(totalDiskSize(c.root, c.home), c.bytes);
  }
  // One block short of 50 GiB (53687087104 bytes) comes out as 49 GB; the division rounds down,
  // not to 50.
  EXPECT_EQ(totalDiskSize(probe(1, blocks50 - 1, 0), DiskProbe{}) / GB, 49u);
}

TEST(TotalDiskSize, OnePoolCountsOnceWhileSomethingWritesToIt) {
  // One pool seen through two mounts with devices of their own (btrfs
  // subvolumes), and a writer that takes a block before about a third of
  // the statfs calls: the pool still counts once, every time. Two file
  // systems of the same size and use that stay apart still count twice.
  const uint64_t blocks50 = 53687091200 / 4096;
  // A fixed seed gives every run the same writes. Both mounts read the shared freeBlocks, which
  // drops by one before about a third of the probes, so root and home can show different free
  // counts.
  std::mt19937 rng(77);
  uint64_t freeBlocks = 1000000;
  auto pool = [&](const std::string& path) {
    if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) --freeBlocks;
    return probe(path == "/" ? 1 : 2, blocks50, freeBlocks);
  };
  int doubled = 0;
  // Counts how many of the 20000 calls give anything but the single 50 GiB; this overload probes
  // by path through the function it is given.
  for (int i = 0; i < 20000; ++i) doubled += totalDiskSize("/", "/home", pool) != 53687091200u;
  EXPECT_EQ(doubled, 0);
  int calls = 0;
  auto twoDisks = [&](const std::string& path) {
    ++calls;
    return probe(path == "/" ? 1 : 2, blocks50, path == "/" ? 10 : 11);
  };
  // Free blocks of 10 and 11 never change, so the two stay apart and are counted twice.
  EXPECT_EQ(totalDiskSize("/", "/home", twoDisks), 2 * 53687091200u);
  EXPECT_EQ(calls, 15) << "five rounds of root, home, root";
}

TEST(TotalDiskSize, OnRealFileSystems) {
  TempDir dir;
  mkdir(dir.file("home").c_str(), 0755);
  // home is a folder on the temp folder's own file system, so it counts once. A missing home adds
  // nothing, and with both paths missing the total is 0.
  const uint64_t one = DiskUsage(dir.path()).All;
  ASSERT_GT(one, 0u);
  EXPECT_EQ(totalDiskSize(dir.path(), dir.file("home")), one);
  EXPECT_EQ(totalDiskSize(dir.path(), dir.file("no-home")), one);
  EXPECT_EQ(totalDiskSize(dir.file("none"), dir.file("no-home")), 0u);
}

// In a child with a mount namespace of its own: an overlay whose upper
// layer lives on a tmpfs has a device of its own and the tmpfs's figures,
// as a subvolume of a pool has; it counts once. A second tmpfs of the same
// size but other use counts again.
TEST(TotalDiskSize, OverlayOnAnotherFileSystemCountsOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  TempDir dir;
  for (const char* d : {"pool", "other", "lower", "view"}) mkdir(dir.file(d).c_str(), 0755);
  // The mounts are made in a forked child, so the namespace and its mounts end with it. Each
  // failing step exits with its own code from 10 to 15, and the child leaves with _exit so that no
  // exit handlers of the test process run in it.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto path = [&](const char* p) { return dir.file(p); };
    // Making / recursively private keeps the new mounts from propagating back to the parent's
    // namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
      _exit(10);
    if (mount("hrb-pool", path("pool").c_str(), "tmpfs", 0, "size=64m") ||
        mount("hrb-other", path("other").c_str(), "tmpfs", 0, "size=64m"))
      _exit(11);
    mkdir((path("pool") + "/upper").c_str(), 0755);
    mkdir((path("pool") + "/work").c_str(), 0755);
    // Both tmpfs are 64 MiB, and this 1 MiB file makes other's free space differ from pool's.
    writeFile(path("other") + "/in-use", std::string(1 << 20, 'x'));
    const std::string layers = "lowerdir=" + path("lower") + ",upperdir=" + path("pool") +
                               "/upper,workdir=" + path("pool") + "/work";
    if (mount("hrb-view", path("view").c_str(), "overlay", 0, layers.c_str())) _exit(12);
    const DiskProbe pool = probeDisk(path("pool")), view = probeDisk(path("view"));
    const DiskProbe other = probeDisk(path("other"));
    if (pool.device == view.device) _exit(13);  // not the case this stands in for
    const uint64_t size = DiskUsage(path("pool")).All;
    if (totalDiskSize(pool, view) != size) _exit(14);
    if (totalDiskSize(pool, other) != 2 * size) _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Codes 10 and 12 mean the system offers no mount namespace or overlay, so the test is skipped.
  // Any other nonzero code names the step that failed.
  if (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 12)
    GTEST_SKIP() << "no mount namespace or overlay here (step " << WEXITSTATUS(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status);
}

TEST(ProcessCpuCount, IsTheAffinityMaskAsNprocCountsIt) {
  ProcessResult nproc = runProcess({"nproc"});
  ASSERT_EQ(nproc.exitCode, 0);
  // nproc counts the CPUs in this process's affinity mask, and stoll parses its output despite the
  // trailing newline.
  EXPECT_EQ(processCpuCount(), std::stoll(nproc.out));
}

}  // namespace
}  // namespace hrb::test
