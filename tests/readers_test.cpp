// The statistics readers and the arithmetic of the checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "sampling/constants.h"
#include "sampling/cpu.h"
#include "sampling/disk.h"
#include "sampling/diskusage.h"
#include "sampling/memory.h"
#include "sampling/rounding.h"
#include "tests/testutil.h"

namespace hrb::test {
namespace {

// The fixture files live under the source tree, so the readers are tested on fixed /proc contents
// rather than on the running machine's. HRB_SOURCE_DIR must be defined by the build.
const std::string kFixtures = std::string(HRB_SOURCE_DIR) + "/tests/fixtures/proc/";

// Wraps literal text as the FileText the parse functions take, so parsing rules can be checked
// without touching a file.
FileText text(const std::string& s) { return FileText{s, 0}; }

// The inline rounding stands in for the library's: the same double, sign
// of zero included, for halves, the edges of the whole doubles and random
// values of every size.
TEST(Rounding, SameAsTheLibrary) {
  // Hand-picked edges: signed zeros, exact halves, and the double just below 0.5, where adding 0.5
  // and truncating would give 1. Also included are values around 2^52, above which every double is
  // already whole, huge and subnormal magnitudes, and both infinities.
  std::vector<double> values = {0.0,
                                -0.0,
                                0.5,
                                -0.5,
                                1.5,
                                2.5,
                                -2.5,
                                0.49999999999999994,
                                -0.49999999999999994,
                                0.3,
                                -0.3,
                                12.49,
                                12.5,
                                99.99999999999999,
                                4503599627370495.5,
                                -4503599627370495.5,
                                4503599627370496.0,
                                9007199254740993.0,
                                1e300,
                                -1e300,
                                std::numeric_limits<double>::denorm_min(),
                                -std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity()};
  std::mt19937_64 random(1216);
  for (int i = 0; i < 100000; ++i) {
    // Raw 64-bit patterns reinterpreted as doubles reach every exponent, and also NaNs and
    // infinities.
    uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
    // A second stream of multiples of 1/64 between -15625 and 15625, so exact halves come up
    // often. For example, bits % 2000001 = 1000160 gives 160/64 = 2.5.
    values.push_back(static_cast<double>(static_cast<int64_t>(bits % 2000001) - 1000000) / 64.0);
  }
  // Treats two NaNs as equal and, unlike ==, tells 0.0 from -0.0 by the sign bit. So trunc(-0.3)
  // must give -0.0 from both functions.
  auto same = [](double a, double b) {
    return std::isnan(a) ? std::isnan(b) : a == b && std::signbit(a) == std::signbit(b);
  };
  int failures = 0;
  for (double v : values) {
    const bool ok = same(wholeTowardZero(v), std::trunc(v)) && same(wholeUpward(v), std::ceil(v)) &&
                    same(roundHalfAway(v), std::round(v));
    // Only the first ten failing inputs are printed, in hex so their exact bits show; the count
    // still includes every failure.
    if (!ok && ++failures <= 10) ADD_FAILURE() << std::hexfloat << v;
  }
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(std::isnan(roundHalfAway(std::nan(""))));
}

TEST(CpuCounters, ReadsTheAggregateLine) {
  auto c = readCpuCounters(kFixtures + "stat");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c.value().user(), 10000u);
  EXPECT_EQ(c.value().total, 50000u);
}

TEST(CpuCounters, GuestTimeIsNotCountedTwice) {
  // The total of 435 is the first eight counters, 100+10+20+300+0+0+0+5. Guest 40 and guest_nice 7
  // are left out of the sum, yet they are still stored.
  auto c = parseCpuCounters(text("cpu 100 10 20 300 0 0 0 5 40 7\n"), "/proc/stat");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value().total, 435u);
  EXPECT_EQ(c.value().counters[9], 7u);
}

TEST(CpuCounters, FourCountersLeaveTheRestZero) {
  // The fixture's cpu line has only four counters. The parse must not fail on the missing ones,
  // and iowait (index 4) stays zero.
  auto c = readCpuCounters(kFixtures + "stat.four");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value().total, 1000u);
  EXPECT_EQ(c.value().counters[4], 0u);
}

TEST(CpuCounters, Errors) {
  const std::string longLine(70000, '1');
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  } cases[] = {
      {"empty", "", "failed to scan /proc/stat"},
      {"long_first_line", "cpu " + longLine + "\n", "failed to scan /proc/stat"},
      {"long_later_line", "cpu 1 2 3 4\nintr " + longLine + "\n",
       "scan error for /proc/stat: line too long"},
      {"bad_fifth_counter", "cpu 1 2 3 4 x 6\n", "failed to scan iowait from /proc/stat"},
      {"negative_user", "cpu -1 2 3 4\n", "failed to scan user from /proc/stat"},
      {"overflow", "cpu 18446744073709551616 2\n", "failed to scan user from /proc/stat"},
  };
  // The two long-line cases differ. When the first line overruns the buffer, no cpu line is found
  // at all, so the error is the generic scan failure; a long later line is reported as too long. A
  // bad fifth field names iowait. A minus sign, or a value of 2^64 (one past the uint64 maximum),
  // names user.
  for (const Case& c : cases) {
    auto r = parseCpuCounters(text(c.content), "/proc/stat");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  auto missing = readCpuCounters("/nonexistent/stat");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "open /nonexistent/stat: no such file or directory");
}

TEST(CpuCounters, LineJustUnderTheBufferFits) {
  std::string line = "cpu 1 2 3 4";
  // Pads the cpu line to 65535 bytes; the intr line is 5 + 65530 = 65535 bytes too. These pass,
  // while the 70000-byte lines above fail.
  line.append(65535 - line.size(), ' ');
  EXPECT_TRUE(
      parseCpuCounters(text(line + "\nintr " + std::string(65530, '0') + "\n"), "/proc/stat").ok());
}

TEST(CpuUtilisation, RaisedToTheNextHundredthAndRoundedForStorage) {
  struct Case {
    uint64_t user, total;
    double share;
    double stored;
    const char* logged;
  } cases[] = {
      {25, 200, 12.5, 13, "12"},       {2, 400, 0.5, 1, "0"},          {7, 100, 7.01, 7, "7"},
      {12491, 100000, 12.5, 13, "12"}, {1249, 10000, 12.49, 12, "12"}, {0, 400, 0, 0, "0"},
  };
  // Worked rows. 25/200 is 12.5%: it is stored as 13 by half-away rounding but logged as 12
  // because formatting rounds ties to even. 12491/100000 is 12.491%, raised to 12.50 and so also
  // stored as 13. 1249/10000 is exactly 12.49 and stays 12. For 7/100 the computed share lands
  // just above 7, so it is raised to 7.01.
  for (const Case& c : cases) {
    CpuCounters before, after;
    // The counters start from nonzero values, so only the differences between the two samples can
    // produce the expected share.
    before.counters[0] = 1000;
    before.total = 5000;
    after.counters[0] = 1000 + c.user;
    after.total = 5000 + c.total;
    double share = cpuUtilisation(before, after);
    EXPECT_DOUBLE_EQ(share, c.share) << c.user << "/" << c.total;
    EXPECT_EQ(roundHalfAway(share), c.stored) << c.user << "/" << c.total;
    EXPECT_EQ(formatFixed(share, 0), c.logged) << c.user << "/" << c.total;
  }
  CpuCounters same;
  // Equal samples leave a total difference of zero, so the share is 0/0, a NaN that formats as
  // "NaN".
  EXPECT_TRUE(std::isnan(cpuUtilisation(same, same)));
  EXPECT_EQ(formatFixed(cpuUtilisation(same, same), 0), "NaN");
}

TEST(MemoryFigures, WorkedExample) {
  auto m = readMemoryFigures(kFixtures + "meminfo");
  ASSERT_TRUE(m.ok()) << m.error();
  // The fixture's used 5802635264 bytes is 5533 whole MiB, and its total of 16710230016 bytes is
  // 15936 MiB. 5533/15936 gives 34.72%, which is stored as 35.
  EXPECT_EQ(m.value().memTotal, 16710230016u);
  EXPECT_TRUE(m.value().hasMemAvailable);
  EXPECT_EQ(m.value().used, 5802635264u);
  EXPECT_EQ(formatFixed(memoryUsageInPercent(m.value()), 2), "34.72");
  EXPECT_EQ(roundHalfAway(memoryUsageInPercent(m.value())), 35);
}

TEST(MemoryFigures, ParsingRules) {
  struct Case {
    const char* name;
    const char* content;
    uint64_t total, used;
    bool hasAvailable;
  } cases[] = {
      {"no_available_line", "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n",
       1024000, 614400, false},
      {"unparsable_available", "MemTotal: 1000 kB\nMemAvailable: lots kB\n", 1024000, 1024000,
       true},
      {"value_without_unit", "MemTotal: 2000\nMemFree: 1234\n", 2048000, 784384, false},
      {"later_line_wins", "MemTotal: 1 kB\nMemTotal: 2 kB\nMemAvailable: 1 kB\n", 2048, 1024, true},
      {"case_and_colon_matter", "memtotal: 5 kB\nMemTotal 6 kB\nMemTotal: 7 kB\n", 7168, 7168,
       false},
      {"no_keys", "Foo: 1\n\n", 0, 0, false},
  };
  // Every value is multiplied by 1024, with or without a kB unit. When MemAvailable is present,
  // used is total minus MemAvailable; an unparsable value counts as zero, which leaves used equal
  // to total. Otherwise used is total minus MemFree, Buffers and Cached, e.g. (1000-100-50-250) kB
  // = 614400 bytes. A repeated key keeps its last value, keys match only with exact case and a
  // colon, and unknown keys leave everything zero.
  for (const Case& c : cases) {
    auto m = parseMemoryFigures(text(c.content), "/proc/meminfo");
    ASSERT_TRUE(m.ok()) << c.name;
    EXPECT_EQ(m.value().memTotal, c.total) << c.name;
    EXPECT_EQ(m.value().used, c.used) << c.name;
    EXPECT_EQ(m.value().hasMemAvailable, c.hasAvailable) << c.name;
  }
  auto free = parseMemoryFigures(text("MemFree: 1234\n"), "/proc/meminfo");
  // MemFree is kept as well: 1234 without a unit, times 1024, is 1263616.
  EXPECT_EQ(free.value().memFree, 1263616u);
}

TEST(MemoryFigures, Errors) {
  // A line that is too long, even after a good line, fails the whole parse rather than being
  // skipped.
  auto longLine = parseMemoryFigures(text("MemTotal: 1 kB\nX: " + std::string(70000, '1') + "\n"),
                                     "/proc/meminfo");
  ASSERT_FALSE(longLine.ok());
  EXPECT_EQ(longLine.error(), "scan error for /proc/meminfo: line too long");
  auto missing = readMemoryFigures("/nonexistent/meminfo");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "open /nonexistent/meminfo: no such file or directory");
}

TEST(MemoryPercent, FromWholeMebibytes) {
  struct Case {
    uint64_t total, used;
    const char* logged;
    double stored;
  } cases[] = {
      {16384 * MB, 2048 * MB, "12.50", 13},
      {2047 * KB, 1048575, "0.00", 0},  // 1 MiB total, 0 MiB used
      {0, 0, "NaN", std::nan("")},
      {512 * KB, 0, "NaN", std::nan("")},
  };
  // The percentage uses whole MiB of both figures. A total of 2047 KiB is 1 MiB and 1048575 bytes
  // used is 0 MiB, hence 0.00. A total under 1 MiB is 0 MiB, so 0 used gives 0/0 = NaN, and 3 MiB
  // used (checked below) gives +Inf.
  for (const Case& c : cases) {
    MemoryFigures m;
    m.memTotal = c.total;
    m.used = c.used;
    double p = memoryUsageInPercent(m);
    EXPECT_EQ(formatFixed(p, 2), c.logged);
    if (std::isnan(c.stored)) {
      EXPECT_TRUE(std::isnan(roundHalfAway(p)));
    } else {
      EXPECT_EQ(roundHalfAway(p), c.stored);
    }
  }
  MemoryFigures inf;
  inf.memTotal = 512 * KB;
  inf.used = 3 * MB;
  EXPECT_EQ(formatFixed(memoryUsageInPercent(inf), 2), "+Inf");
}

TEST(Formatting, FixedPointTiesGoToEven) {
  // 0.125 and 0.375 are exact in binary, so these are true ties. 0.125 goes down to the even 2,
  // and 0.375 goes up to the even 8.
  EXPECT_EQ(formatFixed(0.125, 2), "0.12");
  EXPECT_EQ(formatFixed(0.375, 2), "0.38");
  EXPECT_EQ(formatFixed(0, 2), "0.00");
  EXPECT_EQ(formatFixed(12.3, 2), "12.30");
  EXPECT_EQ(formatFixed(12.5, 0), "12");
  // Infinities are written with a sign and a capital, as "-Inf" or "+Inf".
  EXPECT_EQ(formatFixed(-1.0 / 0.0, 2), "-Inf");
}

TEST(DiskFigures, FromStatfsFields) {
  struct Case {
    long bsize;
    uint64_t blocks, bfree, bavail;
    DiskStatus expected;
  } cases[] = {
      {4096, 25600000, 14123456, 12812736, {104857600000, 47007924224, 57849675776, 52480966656}},
      {4096, 1000, 100, 80, {4096000, 3686400, 409600, 327680}},
      {1024, 10, 4, 3, {10240, 6144, 4096, 3072}},
  };
  // Each byte figure is a block count times f_bsize, and Used is blocks minus bfree. For the
  // second row, (1000-100)*4096 = 3686400, while Avail uses bavail: 80*4096 = 327680.
  for (const Case& c : cases) {
    struct statfs fs {};
    fs.f_bsize = c.bsize;
    fs.f_blocks = c.blocks;
    fs.f_bfree = c.bfree;
    fs.f_bavail = c.bavail;
    DiskStatus d = diskStatusFrom(fs);
    EXPECT_EQ(d.All, c.expected.All);
    EXPECT_EQ(d.Used, c.expected.Used);
    EXPECT_EQ(d.Free, c.expected.Free);
    EXPECT_EQ(d.Avail, c.expected.Avail);
  }
}

TEST(DiskFigures, UnreadablePathGivesZerosAndSameFileSystemSameFigures) {
  DiskStatus none = DiskUsage("/nonexistent/path");
  EXPECT_EQ(none.All + none.Used + none.Free + none.Avail, 0u);
  // The path is "/tmp" followed by a NUL and "x". It must not be cut at the NUL and read as /tmp;
  // it gives zeros instead.
  EXPECT_EQ(DiskUsage(std::string("/tmp\0x", 6)).All, 0u);
  TempDir dir;
  DiskStatus a = DiskUsage(dir.path());
  EXPECT_GT(a.All, 0u);
  // On a real file system, Used and Free must add up to All, since both come from the same statfs
  // result.
  EXPECT_EQ(a.Used + a.Free, a.All);
}

TEST(DiskPercent, SharesAndInfoLines) {
  // The percentage is Used over All: 47007924224/104857600000 = 44.83%. The GB figures divide by
  // 2^30, e.g. 104857600000 bytes = 97.66 GB.
  DiskStatus worked{104857600000, 47007924224, 57849675776, 52480966656};
  EXPECT_EQ(diskInformation("Root", worked),
            "Root Disk Percentage: 44.83, Total: 97.66 GB, Avail: 48.88 GB, Used: 43.78 GB");
  EXPECT_EQ(roundHalfAway(diskUsageInPercent(worked)), 45);

  DiskStatus eighth{8 * GB, GB, 7 * GB, 7 * GB};
  EXPECT_EQ(formatFixed(diskUsageInPercent(eighth), 2), "12.50");
  EXPECT_EQ(roundHalfAway(diskUsageInPercent(eighth)), 13);

  DiskStatus oneGib{GB, 0, GB, GB};
  EXPECT_EQ(diskInformation("Root", oneGib),
            "Root Disk Percentage: 0.00, Total: 1.00 GB, Avail: 1.00 GB, Used: 0.00 GB");

  // Space for unprivileged users used up, reserve still free: 95, not 100.
  DiskStatus reserved{1000 * 4096, 950 * 4096, 50 * 4096, 0};
  // The share is 950/1000 blocks; Avail at zero does not enter it.
  EXPECT_EQ(diskUsageInPercent(reserved), 95);

  // An all-zero status formats as 0.00 everywhere, not as NaN as the memory percentage does.
  EXPECT_EQ(diskInformation("Home", DiskStatus{}),
            "Home Disk Percentage: 0.00, Total: 0.00 GB, Avail: 0.00 GB, Used: 0.00 GB");
}

}  // namespace
}  // namespace hrb::test
