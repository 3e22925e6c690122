#include "sampling/db.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "sampling/dbtext.h"
#include "tests/testutil.h"

namespace hrb::test {
namespace {

// Reads the first column of the first row as a string. Failures go through non-fatal EXPECTs and
// come back as a marker string, because gtest's ASSERT macros only work in functions that return
// void; the marker then shows up in the caller's EXPECT_EQ mismatch.
std::string scanOne(DB& db, const std::string& sql) {
  auto rows = db.query(sql);
  EXPECT_TRUE(rows.ok()) << rows.error();
  if (!rows.ok()) return "<query failed>";
  EXPECT_TRUE(rows.value()->next());
  std::string v;
  Status s = rows.value()->scan({&v});
  return s.ok() ? v : "<error: " + s.text() + ">";
}

// Seconds and fractions are dropped, not rounded. 12:34:59.900 still gives 12:34:00, and the last
// minute of the year does not roll over into the next.
TEST(Db, MinuteTimestampIsUtcWithSecondsZero) {
  EXPECT_EQ(minuteTimestamp(utc(2024, 5, 6, 12, 34, 0, 400)), "2024-05-06 12:34:00");
  EXPECT_EQ(minuteTimestamp(utc(2024, 5, 6, 12, 34, 59, 900)), "2024-05-06 12:34:00");
  EXPECT_EQ(minuteTimestamp(utc(2024, 12, 31, 23, 59, 59, 999)), "2024-12-31 23:59:00");
}

TEST(Db, OpenFailuresAndTheFileIsNeverCreated) {
  TempDir dir;
  auto missingDir = DB::open(dir.file("nodir/db.sq3"));
  ASSERT_FALSE(missingDir.ok());
  EXPECT_EQ(missingDir.error(), "unable to open database file: no such file or directory");

  // A plain missing file fails the same way as a missing folder, and the stat below proves open
  // never creates it.
  auto missingFile = DB::open(dir.file("db.sq3"));
  ASSERT_FALSE(missingFile.ok());
  EXPECT_EQ(missingFile.error(), "unable to open database file: no such file or directory");
  struct stat st;
  EXPECT_NE(::stat(dir.file("db.sq3").c_str(), &st), 0) << "the panel's file must not be created";

  // 4096 bytes with no SQLite header. The failure already comes from DB::open, so open reads the
  // file rather than leaving that to the first query.
  writeFile(dir.file("junk.sq3"), std::string(4096, 'x'));
  auto junk = DB::open(dir.file("junk.sq3"));
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error(), "file is not a database");
}

TEST(Db, EveryConnectionTreatsTheFileAsUntrusted) {
  // The panel's user can rewrite the file: its schema is not trusted, pages
  // are checked as they are read, and nothing may write the schema table.
  TempDir dir;
  const std::string path = createPanelDatabase(dir);
  auto db = DB::open(path);
  ASSERT_TRUE(db.ok()) << db.error();
  auto setting = [&](const std::string& pragma) {
    auto rows = db.value()->query("PRAGMA " + pragma);
    std::string value = "none";
    if (rows.ok() && rows.value()->next()) (void)rows.value()->scan({&value});
    return value;
  };
  EXPECT_EQ(setting("trusted_schema"), "0");
  EXPECT_EQ(setting("cell_size_check"), "1");
  auto on = db.value()->prepare("PRAGMA writable_schema = ON");
  ASSERT_TRUE(on.ok()) << on.error();
  ASSERT_TRUE(db.value()->exec(on.value(), {}).ok());
  auto write = db.value()->prepare("DELETE FROM sqlite_schema WHERE name = 'site'");
  // The refusal may come at prepare or at exec. Either error text is compared, so the test does
  // not depend on which step rejects it.
  std::string refused =
      write.ok() ? db.value()->exec(write.value(), {}).status().text() : write.error();
  EXPECT_EQ(refused, "table sqlite_master may not be modified");
  // Checked through a separate connection, so the row is seen to survive and not just to be hidden
  // from this one.
  EXPECT_EQ(queryRows(path, "SELECT count(*) FROM sqlite_schema WHERE name = 'site'"),
            std::vector<std::string>{"1"});
}

TEST(Db, BindsTextDoubleAndIntegerKinds) {
  TempDir dir;
  const std::string path = dir.file("kinds.sq3");
  execSql(path, "CREATE TABLE k (a, b, c)");
  auto db = DB::open(path);
  ASSERT_TRUE(db.ok()) << db.error();
  auto stmt = db.value()->prepare("INSERT INTO k (a, b, c) VALUES (?,?,?)");
  ASSERT_TRUE(stmt.ok());
  // One call binds a string, a double and an int64_t. The empty string stays text and does not
  // turn into NULL.
  auto res = db.value()->exec(stmt.value(), {std::string(""), 13.0, int64_t{15}});
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res.value().rowsAffected, 1);
  // A NaN double is stored as NULL, as the second expected row shows.
  res = db.value()->exec(stmt.value(), {std::string("0.52"), std::nan(""), int64_t{-1}});
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(
      queryRows(path, "SELECT typeof(a), a, typeof(b), b, typeof(c), c FROM k"),
      (std::vector<std::string>{"text||real|13.0|integer|15", "text|0.52|null|NULL|integer|-1"}));
}

TEST(Db, SecondConnectionOnlyWhileAResultSetIsOpen) {
  TempDir dir;
  const std::string path = createPanelDatabase(dir);
  execSql(path, "INSERT INTO config (key, value) VALUES ('cloud', 'a'), ('cloud', 'b')");
  auto db = DB::open(path);
  ASSERT_TRUE(db.ok());
  // The query is left open mid-iteration with next(), so the later prepare has to run while a
  // result set still holds a connection.
  auto rows = db.value()->query("SELECT value FROM config");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(rows.value()->next());
  ASSERT_TRUE(db.value()->prepare("SELECT 1").ok());
  EXPECT_EQ(db.value()->connectionCount(), 2u);
  // Rows are closed before the DB that made them. The repeated closes below must be harmless in
  // the same order.
  rows.value()->close();
  db.value()->close();
  // Closing twice does nothing.
  rows.value()->close();
  db.value()->close();
}

TEST(Db, CompileErrorsNameTheMissingTableOrColumn) {
  TempDir dir;
  const std::string path = dir.file("db.sq3");
  execSql(path, "CREATE TABLE site (created_at, domain_name)");
  auto db = DB::open(path);
  ASSERT_TRUE(db.ok());
  auto insert = db.value()->prepare("INSERT INTO instance_cpu (created_at, value) VALUES (?,?)");
  ASSERT_FALSE(insert.ok());
  EXPECT_EQ(insert.error(), "no such table: instance_cpu");
  auto select = db.value()->query("SELECT created_at, domain_name, application FROM site");
  ASSERT_FALSE(select.ok());
  EXPECT_EQ(select.error(), "no such column: application");
}

TEST(Db, NullReadIsTheScanError) {
  TempDir dir;
  const std::string path = createPanelDatabase(dir);
  execSql(path,
          "INSERT INTO user (created_at, user_name, first_name, last_name, email) "
          "VALUES ('2024-01-01 00:00:00', 'ann', 'Ann', 'Lee', NULL)");
  auto db = DB::open(path);
  ASSERT_TRUE(db.ok());
  auto rows =
      db.value()->query("SELECT created_at, user_name, first_name, last_name, email FROM user");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(rows.value()->next());
  std::string a, b, c, d, e;
  // Email holds NULL. The scan fails on index 4 and names the column, yet a through d are already
  // filled.
  Status s = rows.value()->scan({&a, &b, &c, &d, &e});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(),
            "sql: Scan error on column index 4, name \"email\": converting NULL to string is "
            "unsupported");
  EXPECT_EQ(d, "Lee") << "columns before the failing one are filled";
}

// A single read-back case. name becomes the gtest suffix, so it may only use letters, digits and
// underscores. declType is the column's declared type, literal is an SQL literal, and expected is
// the text the scan must give.
struct TextCase {
  const char* name;
  const char* declType;
  const char* literal;
  const char* expected;
};

class ReadAsText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ReadAsText, FollowsStorageClassAndDeclaredType) {
  const TextCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file("t.sq3");
  // The declared type is part of the table, so the conversion under test depends on both the
  // storage class and the type.
  execSql(path, std::string("CREATE TABLE t (v ") + c.declType + ")");
  execSql(path, std::string("INSERT INTO t (v) VALUES (") + c.literal + ")");
  auto db = DB::open(path);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(scanOne(*db.value(), "SELECT v FROM t"), c.expected);
}

// DATETIME and DATE text is rewritten in T…Z form, and an offset of +00:00 becomes Z. Text that
// fails to parse, such as words, Feb 30 or hour 24, gives the zero time 0001-01-01. TIMESTAMP
// integers are read as seconds or milliseconds: 1650877303 gives 09:01:43Z, and 1650877303250 adds
// .25. A sized type such as datetime(6) is left unchanged. BOOLEAN 1 gives true, while -5 gives
// false.
const TextCase kTextCases[] = {
    {"datetime_text", "DATETIME", "'2022-04-25 09:01:43'", "2022-04-25T09:01:43Z"},
    {"datetime_fraction", "DATETIME", "'2022-04-25 09:01:43.250'", "2022-04-25T09:01:43.25Z"},
    {"datetime_lower_t_z", "datetime", "'2022-04-25T09:01:43Z'", "2022-04-25T09:01:43Z"},
    {"datetime_offset", "DATETIME", "'2022-04-25 09:01:43+02:00'", "2022-04-25T09:01:43+02:00"},
    {"datetime_nanos_negative_offset", "DATETIME", "'2022-04-25T09:01:43.123456789-05:30'",
     "2022-04-25T09:01:43.123456789-05:30"},
    {"datetime_zero_offset", "DATETIME", "'2022-04-25 09:01:43+00:00'", "2022-04-25T09:01:43Z"},
    {"datetime_minutes_only", "DATETIME", "'2024-02-29 10:00'", "2024-02-29T10:00:00Z"},
    {"date_only", "DATE", "'2022-04-25'", "2022-04-25T00:00:00Z"},
    {"datetime_words", "DATETIME", "'yesterday'", "0001-01-01T00:00:00Z"},
    {"datetime_empty", "DATETIME", "''", "0001-01-01T00:00:00Z"},
    {"datetime_no_feb_30", "DATETIME", "'2022-02-30 10:00:00'", "0001-01-01T00:00:00Z"},
    {"datetime_no_hour_24", "DATETIME", "'2022-04-25 24:00:00'", "0001-01-01T00:00:00Z"},
    {"timestamp_seconds", "TIMESTAMP", "1650877303", "2022-04-25T09:01:43Z"},
    {"timestamp_millis", "TIMESTAMP", "1650877303250", "2022-04-25T09:01:43.25Z"},
    {"timestamp_negative", "TIMESTAMP", "-1", "1969-12-31T23:59:59Z"},
    {"timestamp_millis_negative", "TIMESTAMP", "-1000000000001", "1938-04-24T22:13:19.999Z"},
    {"timestamp_millis_minimum", "TIMESTAMP", "-9223372036854775808",
     "-292275055-05-16T16:47:04.192Z"},
    {"timestamp_millis_maximum", "TIMESTAMP", "9223372036854775807",
     "292278994-08-17T07:12:55.807Z"},
    {"sized_type_is_plain", "datetime(6)", "'2022-04-25 09:01:43'", "2022-04-25 09:01:43"},
    {"varchar_unchanged", "VARCHAR(255)", "'2022-04-25 09:01:43'", "2022-04-25 09:01:43"},
    {"text_integer", "TEXT", "42", "42"},
    {"text_real", "TEXT", "2.5", "2.5"},
    {"boolean_true", "BOOLEAN", "1", "true"},
    {"boolean_false", "boolean", "-5", "false"},
    {"integer_negative", "", "-42", "-42"},
    {"real_plain", "", "2.5", "2.5"},
    {"real_whole", "", "100000.0", "100000"},
    {"real_exponent_high", "", "1000000.0", "1e+06"},
    {"real_exponent_low", "", "0.000015", "1.5e-05"},
    {"real_small_plain", "", "0.0001", "0.0001"},
    {"real_negative", "", "-123456.7", "-123456.7"},
    {"real_in_datetime", "DATETIME", "1.5", "1.5"},
    {"real_infinity", "", "9e999", "+Inf"},
    {"real_negative_infinity", "", "-9e999", "-Inf"},
    {"blob_bytes", "", "x'41ff'", "A\xff"},
};

// Each instance is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Db, ReadAsText, ::testing::ValuesIn(kTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The library's shortest form is the reference: the same digits, the same
// choice between texts of one length, the same layout.
TEST(Db, ShortestScientificIsTheLibrarysShortestForm) {
  // std::to_chars in scientific format without a precision writes the shortest text that reads
  // back to the same double, which makes it the reference here.
  auto expected = [](double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return std::string(buf, res.ptr);
  };
  std::vector<double> values = {
      0.0,
      -0.0,
      1.0,
      0.1,
      0.3,
      2.5,
      1e23,
      5e-324,
      std::numeric_limits<double>::denorm_min() * 3,
      std::numeric_limits<double>::min(),
      std::numeric_limits<double>::max(),
      std::numeric_limits<double>::lowest(),
      std::numeric_limits<double>::epsilon(),
      9007199254740993.0,
      123456.7,
      1.5e-05,
      0.0001,
      1e+06,
      9.5,
      99.5,
  };
  // Powers of two are where the interval of texts that read back is
  // lopsided; with their neighbours below and above.
  for (int e = -1074; e <= 1023; ++e) {
    // Runs from the smallest denormal 2^-1074 to 2^1023, and each power comes with its nearest
    // doubles toward zero and toward infinity.
    const double p = std::ldexp(1.0, e);
    values.insert(values.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, HUGE_VAL)});
  }
  // Decimal powers from 1e-323 to 1e308, parsed with strtod.
  for (int e = -323; e <= 308; ++e)
    values.push_back(std::strtod(("1e" + std::to_string(e)).c_str(), nullptr));
  // The fixed seed makes any failure repeat on the next run.
  std::mt19937_64 random(20261216);
  for (int i = 0; i < 100000; ++i) {
    uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Random bit patterns may be NaN or infinite, and only finite ones are kept.
    if (std::isfinite(v)) values.push_back(v);
    // For example, bits % 100000000 = 12345678 gives 12345.678, a value with three decimals below
    // 100000.
    values.push_back(static_cast<double>(bits % 100000000) / 1000.0);  // report-like figures
  }
  int failures = 0;
  for (double v : values) {
    const std::string want = expected(v);
    const std::string got = shortestScientific(v);
    // Only the first ten mismatches are printed, but all of them are counted.
    if (got != want && ++failures <= 10) ADD_FAILURE() << "bits of " << want << ": got " << got;
  }
  EXPECT_EQ(failures, 0);
}

TEST(Db, BlobWithNulByteIsDeliveredWhole) {
  TempDir dir;
  const std::string path = dir.file("t.sq3");
  execSql(path, "CREATE TABLE t (v); INSERT INTO t VALUES (x'41ff0042')");
  auto db = DB::open(path);
  ASSERT_TRUE(db.ok());
  // The expected string is built with an explicit length of 4, so the NUL and the byte after it
  // must both arrive.
  EXPECT_EQ(scanOne(*db.value(), "SELECT v FROM t"), std::string("A\xff\0B", 4));
}

TEST(Db, InsertWaitsFiveSecondsForALockThenFails) {
  TempDir dir;
  const std::string path = createPanelDatabase(dir);
  sqlite3* holder = nullptr;
  // A raw SQLite handle opens a write transaction and leaves it uncommitted, so it holds the write
  // lock that the DB's insert has to wait on.
  ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(holder, "BEGIN IMMEDIATE; INSERT INTO config (key, value) VALUES ('x','y')",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  auto db = DB::open(path);
  ASSERT_TRUE(db.ok()) << db.error();
  auto stmt = db.value()->prepare("INSERT INTO instance_cpu (created_at, value) VALUES (?,?)");
  ASSERT_TRUE(stmt.ok());
  const auto t0 = std::chrono::steady_clock::now();
  auto res = db.value()->exec(stmt.value(), {std::string("2024-05-06 10:34:00"), 13.0});
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), "database is locked");
  // The 4500 ms lower bound leaves room for timing slack around the busy timeout.
  EXPECT_GE(waited, std::chrono::milliseconds(4500)) << "the busy timeout is 5000 ms";
  // Rolling back releases the lock before the handle is closed.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
}

// Runs `fn` in a child that cannot write files it does not own (root
// would), and gives its exit status.
int runUnprivileged(const std::function<int()>& fn) {
  // The parent returns the child's exit code, or -1 when the child did not exit normally.
  pid_t pid = fork();
  if (pid == 0) {
    // The group is dropped before the user, since an unprivileged process can no longer change its
    // group. Exit code 99 means the drop failed.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Db, ReadOnlyFileOpensButInsertsFail) {
  TempDir dir;
  const std::string path = createPanelDatabase(dir);
  execSql(path, "INSERT INTO config (key, value) VALUES ('cloud', 'c-01')");
  // With the folder at 0755 and the file at 0444, the unprivileged child can read the file but
  // cannot write it or create files beside it.
  chmod(dir.path().c_str(), 0755);
  chmod(path.c_str(), 0444);
  // Each return code from 1 to 5 names the step that went wrong, so a failing status points to it.
  int status = runUnprivileged([&] {
    auto db = DB::open(path);
    if (!db.ok()) return 1;
    if (scanOne(*db.value(), "SELECT value FROM config") != "c-01") return 2;
    auto stmt = db.value()->prepare("INSERT INTO instance_cpu (created_at, value) VALUES (?,?)");
    if (!stmt.ok()) return 3;
    auto res = db.value()->exec(stmt.value(), {std::string("2024-05-06 10:34:00"), 13.0});
    if (res.ok()) return 4;
    return res.error() == "attempt to write a readonly database" ? 0 : 5;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace hrb::test

namespace hrb::test {
namespace {

// A second agent on the same database is refused at start; agents on other
// databases are not, nor is SQLite itself, in either journal mode.
TEST(Db, SamplingLockRefusesASecondAgentOnTheSameFileOnly) {
  TempDir dir;
  // The same checks run once for each journal mode, each on its own file.
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    const std::string path = createPanelDatabase(dir, std::string("db-") + mode + ".sq3");
    execSql(path, std::string("PRAGMA journal_mode=") + mode);
    const std::string link = path + ".link";
    // The symlink gives a second path to the same file. The lock must follow the file and not the
    // path string.
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    ASSERT_TRUE(holdSamplingLock(path).ok());
    EXPECT_EQ(holdSamplingLock(link).text(), "another hrb-agent is already running on " + link)
        << "the lock is the file's, whatever path leads to it";
    // A process of its own, as a second agent started by hand would be.
    const pid_t child = ::fork();
    // A forked child tries the lock as a separate process and exits 1 when refused. std::_Exit
    // skips the atexit handlers and gtest teardown it inherited.
    if (child == 0) std::_Exit(holdSamplingLock(path).ok() ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // SQLite's own locks never meet it: the panel and the jobs go on.
    execSql(path, "INSERT INTO config (key, value) VALUES ('cloud', 'c-01')");
    auto db = DB::open(path);
    ASSERT_TRUE(db.ok()) << db.error();
    auto stmt = db.value()->prepare("INSERT INTO instance_cpu (created_at, value) VALUES (?,?)");
    ASSERT_TRUE(stmt.ok()) << stmt.error();
    EXPECT_TRUE(db.value()->exec(stmt.value(), {std::string("2024-05-06 10:34:00"), 13.0}).ok());
  }
  // Another database, and none at all: nothing to refuse, nothing created.
  EXPECT_TRUE(holdSamplingLock(createPanelDatabase(dir, "other.sq3")).ok());
  // Locking a file that does not exist succeeds, and the stat below shows it was not created.
  EXPECT_TRUE(holdSamplingLock(dir.file("missing.sq3")).ok());
  struct stat st;
  EXPECT_NE(::stat(dir.file("missing.sq3").c_str(), &st), 0);
}

}  // namespace
}  // namespace hrb::test
