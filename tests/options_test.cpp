/*
 * Checks the command-line parser, the option listing and the quoting of argument text. One table
 * of cases drives a single parameterized test: each case gives an argument list and either the
 * exact error text that parseOptions must return or the values that Options must then hold. The
 * listing test compares every character of optionListing. The quote test asks python3 for every
 * format and private-use code point, encodes each as UTF-8 by hand and checks that quote escapes
 * it.
 */
#include "agent/options.h"

#include "agent/quote.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/testutil.h"

namespace hrb {
namespace {

// The logfile that parsing leaves when no -l or --logfile is given; the listing shows the same
// path as its default.
const std::string kDefaultLog = "/var/log/hrb-agent/agent.log";

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string error;  // empty: parsing succeeds with the values below
  // These members default, so a case lists values only up to the last one that differs, in this
  // order: logfile, verbose, showVersion, showHelp. For example, "short_run" gives kDefaultLog,
  // true, false, true, so -vh sets verbose and help.
  std::string logfile = kDefaultLog;
  bool verbose = false;
  bool showVersion = false;
  bool showHelp = false;
};

class ParseTest : public ::testing::TestWithParam<Case> {};

TEST_P(ParseTest, SetsVariablesOrFailsWithMessage) {
  const Case& c = GetParam();
  Options o;
  Status s = parseOptions(c.args, o);
  // On an expected error only the text is compared; whatever parseOptions left in o is not
  // checked.
  if (!c.error.empty()) {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.text(), c.error);
    return;
  }
  ASSERT_TRUE(s.ok()) << s.text();
  EXPECT_EQ(o.logfile, c.logfile);
  EXPECT_EQ(o.verbose, c.verbose);
  EXPECT_EQ(o.showVersion, c.showVersion);
  EXPECT_EQ(o.showHelp, c.showHelp);
}

// Error texts must match byte for byte. In the bool cases the bad value appears quoted: control
// bytes, invalid UTF-8 and invisible characters are escaped, while printable non-ASCII stays as it
// is. Note that "-l=" keeps "=" as its value, while "-l=/tmp/a.log" drops the "=".
const Case kCases[] = {
    {"none", {}, ""},
    {"long_equals", {"--logfile=/tmp/a.log"}, "", "/tmp/a.log"},
    {"long_next", {"--logfile", "/tmp/a.log"}, "", "/tmp/a.log"},
    {"short_next", {"-l", "/tmp/a.log"}, "", "/tmp/a.log"},
    {"short_attached", {"-l/tmp/a.log"}, "", "/tmp/a.log"},
    {"short_equals", {"-l=/tmp/a.log"}, "", "/tmp/a.log"},
    {"long_empty_value", {"--logfile="}, "", ""},
    {"short_lone_equals", {"-l="}, "", "="},
    {"long_takes_dash_value", {"--logfile", "-v"}, "", "-v"},
    {"bool_does_not_take_next", {"--verbose", "false"}, "", kDefaultLog, true},
    {"bool_explicit_false", {"--verbose=false"}, "", kDefaultLog, false},
    {"bool_accepted_spellings",
     {"--verbose=T", "--version=1", "--help=True"},
     "",
     kDefaultLog,
     true,
     true,
     true},
    {"last_occurrence_wins", {"-v", "--verbose=0", "-l", "a", "-l", "b"}, "", "b", false},
    {"short_run", {"-vh"}, "", kDefaultLog, true, false, true},
    {"positionals_ignored", {"agent.log", "-v", "extra"}, "", kDefaultLog, true},
    {"lone_dash_positional", {"-", ""}, ""},
    {"double_dash_ends_options", {"--", "-v"}, ""},
    {"short_equals_unknown", {"-v="}, "unknown shorthand flag: '=' in -="},
    {"unknown_after_known_letter", {"-vx"}, "unknown shorthand flag: 'x' in -x"},
    {"unknown_letter", {"-x"}, "unknown shorthand flag: 'x' in -x"},
    {"unknown_letter_run", {"-xyz"}, "unknown shorthand flag: 'x' in -xyz"},
    {"name_case_matters", {"--Verbose"}, "unknown flag: --Verbose"},
    {"unknown_name", {"--log-file=x"}, "unknown flag: --log-file"},
    {"three_dashes", {"---v"}, "bad flag syntax: ---v"},
    {"dashes_equals", {"--=x"}, "bad flag syntax: --=x"},
    {"bool_empty",
     {"--verbose="},
     "invalid argument \"\" for \"-v, --verbose\" flag: parse bool: parsing \"\": invalid syntax"},
    {"bool_yes",
     {"--verbose=yes"},
     "invalid argument \"yes\" for \"-v, --verbose\" flag: parse bool: parsing \"yes\": invalid "
     "syntax"},
    {"bool_without_short",
     {"--version=yes"},
     "invalid argument \"yes\" for \"--version\" flag: parse bool: parsing \"yes\": invalid "
     "syntax"},
    {"printable_non_ascii_as_is",
     {"--verbose=\u00e9"},
     "invalid argument \"\u00e9\" for \"-v, --verbose\" flag: parse bool: parsing \"\u00e9\": "
     "invalid syntax"},
    {"wide_characters_as_is",
     {"--version=\u65e5\u672c"},
     "invalid argument \"\u65e5\u672c\" for \"--version\" flag: parse bool: parsing "
     "\"\u65e5\u672c\": invalid syntax"},
    {"invalid_utf8_escaped",
     {"--version=\xc3("},
     "invalid argument \"\\xc3(\" for \"--version\" flag: parse bool: parsing \"\\xc3(\": "
     "invalid syntax"},
    {"controls_escaped",
     {"--version=a\x01\t\"\x7f"},
     "invalid argument \"a\\x01\\t\\\"\\x7f\" for \"--version\" flag: parse bool: parsing "
     "\"a\\x01\\t\\\"\\x7f\": invalid syntax"},
    {"invisible_characters_escaped",
     {"--version=\u200b\u202e\u2028"},
     "invalid argument \"\\u200b\\u202e\\u2028\" for \"--version\" flag: parse bool: parsing "
     "\"\\u200b\\u202e\\u2028\": invalid syntax"},
    {"unknown_non_ascii_letter", {"-\u00e9v"}, "unknown shorthand flag: '\u00e9' in -\u00e9v"},
    {"long_needs_argument", {"--logfile"}, "flag needs an argument: --logfile"},
    {"short_needs_argument", {"-vl"}, "flag needs an argument: 'l' in -l"},
    {"help_does_not_stop_parse", {"--help", "--bogus"}, "unknown flag: --bogus"},
};

// Each instance is named after Case::name, so names must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Options, ParseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OptionListing, IsExact) {
  EXPECT_EQ(optionListing(),
            "  -h, --help             show help\n"
            "  -l, --logfile string   log file path (default \"/var/log/hrb-agent/agent.log\")\n"
            "  -v, --verbose          verbose output\n"
            "      --version          show version and exit\n");
}

TEST(Quote, EscapesEveryFormatAndPrivateUseCharacter) {
  // Unicode's own list, from Python's tables: every character of the
  // format (Cf) and private use (Co) categories comes out escaped.
  test::ProcessResult r = test::runProcess({"python3", "-c",
                                            "import unicodedata\n"
                                            "print(' '.join('%x' % c for c in range(0x110000)"
                                            " if unicodedata.category(chr(c)) in ('Cf', 'Co')))"});
  // A missing python3 or a failing script stops the test here and shows python's standard error.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream codes(r.out);
  int checked = 0;
  // Reads the space-separated hex code points one at a time; checked counts them for the floor
  // below.
  for (std::string hex; codes >> hex; ++checked) {
    const char32_t cp = static_cast<char32_t>(std::stoul(hex, nullptr, 16));
    std::string utf8;
    // Encodes the code point as UTF-8: two bytes below 0x800, three below 0x10000 and four above.
    // For example, U+200B becomes 0xe2 0x80 0x8b: 0xe0|0x2, then 0x80|((0x200b>>6)&0x3f), then
    // 0x80|0x0b.
    if (cp < 0x800) {
      utf8 = {static_cast<char>(0xc0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3f))};
    } else if (cp < 0x10000) {
      utf8 = {static_cast<char>(0xe0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3f)),
              static_cast<char>(0x80 | (cp & 0x3f))};
    } else {
      utf8 = {static_cast<char>(0xf0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3f)),
              static_cast<char>(0x80 | ((cp >> 6) & 0x3f)), static_cast<char>(0x80 | (cp & 0x3f))};
    }
    const std::string quoted = quote(utf8);
    // The raw bytes must not appear anywhere in the output. Index 1, just after the opening quote,
    // must be a backslash, so the character is escaped where it stands.
    ASSERT_EQ(quoted.find(utf8), std::string::npos) << "U+" << hex << " came out as it is";
    ASSERT_EQ(quoted[1], '\\') << "U+" << hex;
  }
  // A floor rather than an exact count, so newer tables in python3 still pass while a cut-short
  // output fails.
  EXPECT_GT(checked, 130000) << "the private use areas alone hold 137,468";
}

}  // namespace
}  // namespace hrb
