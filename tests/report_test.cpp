/*
 * Tests the report's encoders: the compact JSON built from Data, the string escaping it relies on,
 * the form body that wraps the JSON, and the indented rendering of compact JSON. A fixed example
 * report is checked byte for byte, both as JSON and as a form body. Random byte strings check that
 * escaping always gives valid UTF-8 with well-formed escapes. Where the input was valid UTF-8,
 * those escapes must also decode back to it.
 */
#include "report/report.h"
#include "report/showreport.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/json_check.h"

namespace hrb {
namespace {

using test::decodeJsonString;
using test::validUtf8;

// A small report with one domain and one user. The user's last name contains an ampersand, so the
// escaping is exercised on a real field.
Data exampleReport() {
  Data d;
  d.server.Uid = "u-0001";
  d.server.Cloud = "c-01";
  d.server.Cpu = 4;
  d.server.Memory = 7961;
  d.server.Disk = 49;
  d.harborline.Version = "2.0.0";
  d.harborline.Domains.push_back(Domain{"2024-05-06T10:15:00Z", "shop.test", "8.1", "app-1"});
  d.harborline.Users.push_back(User{"2024-05-06T10:00:00Z", "ann", "Ann", "Lee & Co", ""});
  return d;
}

const std::string kExampleJson =
    R"({"server":{"uid":"u-0001","cloud":"c-01","cpu":4,"memory":7961,"disk":49,"architecture":"amd64"},)"
    R"("harborline":{"version":"2.0.0","edition":"ce","domains":[{"createdAt":"2024-05-06T10:15:00Z",)"
    R"("domainName":"shop.test","phpVersion":"8.1","application":"app-1"}],"users":[{"createdAt":)"
    R"("2024-05-06T10:00:00Z","userName":"ann","firstName":"Ann","lastName":"Lee \u0026 Co","email":""}]}})";

TEST(EncodeReport, WorkedExample) {
  std::string json = encodeReport(exampleReport());
  EXPECT_EQ(json, kExampleJson);
  EXPECT_EQ(json.size(), 380u);
}

// An empty report still writes every key: unset strings as "", zeros as 0, and empty lists as []
// rather than leaving them out.
TEST(EncodeReport, EmptyDocument) {
  Data d;
  d.server.Cpu = 1;
  EXPECT_EQ(encodeReport(d),
            R"({"server":{"uid":"","cloud":"","cpu":1,"memory":0,"disk":0,"architecture":"amd64"},)"
            R"("harborline":{"version":"","edition":"ce","domains":[],"users":[]}})");
}

TEST(EncodeReport, MemoryIsWrittenAsAWholeNumber) {
  Data d;
  d.server.Memory = 16384;
  EXPECT_NE(encodeReport(d).find("\"memory\":16384,"), std::string::npos);
  d.server.Memory = 17592186044415;  // just under 2^44
  EXPECT_NE(encodeReport(d).find("\"memory\":17592186044415,"), std::string::npos);
}

TEST(EncodeReport, ListsKeepDatabaseOrder) {
  Data d;
  d.harborline.Domains.push_back(Domain{"a", "z.test", "8.1", "x"});
  d.harborline.Domains.push_back(Domain{"b", "a.test", "8.1", "y"});
  std::string json = encodeReport(d);
  // z.test was pushed first and must come first, so the encoder keeps insertion order and does not
  // sort.
  EXPECT_LT(json.find("z.test"), json.find("a.test"));
  EXPECT_NE(json.find(R"("domainName":"a.test","phpVersion":"8.1")"), std::string::npos);
}

TEST(JsonString, EscapeTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"A<b>", R"(A\u003cb\u003e)"},
      {"R&D", R"(R\u0026D)"},
      {"say \"hi\"", R"(say \"hi\")"},
      {"C:\\x", R"(C:\\x)"},
      {"\t\n\r", R"(\t\n\r)"},
      {std::string("\x01\x08\x1f\0", 4), R"(\u0001\u0008\u001f\u0000)"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xe9", R"(\ufffd)"},
      {"\xe2\x82\x41", R"(\ufffd\ufffdA)"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"(\u2028|\u2029)"},
      {"\x80", R"(\ufffd)"},
      {"\xc0\x80", R"(\ufffd\ufffd)"},                      // overlong
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
      {"\xf5\xff", R"(\ufffd\ufffd)"},
      {"\xf0\x9f\x98", R"(\ufffd\ufffd\ufffd)"},  // truncated at the end
  };
  for (const Case& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, "\"" + c.out + "\"") << "input bytes: " << ::testing::PrintToString(c.in);
  }
}

// The property that matters to the receiver: any bytes give a JSON string
// that is valid UTF-8, whose escapes are well formed, and that decodes back
// to the input when the input was valid UTF-8.
TEST(JsonString, RandomBytesGiveValidJsonAndValidUtf8) {
  std::mt19937 rng(20261215);
  // Each string has up to 40 pieces. Each piece has one chance in four of being a fragment that
  // needs care (line separator, multibyte characters, quote and markup characters); otherwise it
  // is one random byte. The fixed seed keeps failures repeatable.
  std::uniform_int_distribution<int> len(0, 40), byte(0, 255), pick(0, 3);
  const std::string interesting[] = {"\xe2\x80\xa8", "\xc3\xa9", "\xf0\x9f\x98\x80", "<&>\"\\"};
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    for (int n = len(rng); n > 0; --n) {
      if (pick(rng) == 0) {
        in += interesting[byte(rng) % 4];
      } else {
        in += static_cast<char>(byte(rng));
      }
    }
    std::string lit, decoded;
    appendJsonString(lit, in);
    ASSERT_TRUE(validUtf8(lit)) << ::testing::PrintToString(in);
    ASSERT_TRUE(decodeJsonString(lit, decoded)) << ::testing::PrintToString(in);
    if (validUtf8(in)) {
      ASSERT_EQ(decoded, in);
    }
  }
}

TEST(EncodeForm, WorkedExample) {
  const std::string body = encodeForm(kExampleJson);
  EXPECT_EQ(body,
            "payload=%7B%22server%22%3A%7B%22uid%22%3A%22u-0001%22%2C%22cloud%22%3A%22c-01%22%2C%22"
            "cpu%22%3A4%2C%22memory%22%3A7961%2C%22disk%22%3A49%2C%22architecture%22%3A%22amd64%22%"
            "7D%2C%22harborline%22%3A%7B%22version%22%3A%222.0.0%22%2C%22edition%22%3A%22ce%22%2C%"
            "22domains%22%3A%5B%7B%22createdAt%22%3A%222024-05-06T10%3A15%3A00Z%22%2C%22domainName%"
            "22%3A%22shop.test%22%2C%22phpVersion%22%3A%228.1%22%2C%22application%22%3A%22app-1%22%"
            "7D%5D%2C%22users%22%3A%5B%7B%22createdAt%22%3A%222024-05-06T10%3A00%3A00Z%22%2C%22user"
            "Name%22%3A%22ann%22%2C%22firstName%22%3A%22Ann%22%2C%22lastName%22%3A%22Lee+%5Cu0026+C"
            "o%22%2C%22email%22%3A%22%22%7D%5D%7D%7D");
  EXPECT_EQ(body.size(), 640u);
}

TEST(EncodeForm, EscapesEveryByteButTheUnreserved) {
  // Only A-Z, a-z, 0-9 and -_.~ stay as they are. A space becomes '+', so a literal '+' must be
  // written as %2B, and every other byte becomes uppercase %XX. The é is encoded one byte at a
  // time. The "payload=" prefix is written even for empty input.
  EXPECT_EQ(encodeForm("Az09-_.~ +&=%\xc3\xa9\n"), "payload=Az09-_.~+%2B%26%3D%25%C3%A9%0A");
  EXPECT_EQ(encodeForm(""), "payload=");
}

TEST(PrettyJson, IndentsTokensAndLeavesStringsAlone) {
  const struct {
    const char* compact;
    const char* pretty;
  } cases[] = {
      {"{\"a\":[],\"b\":{}}", "{\n  \"a\": [],\n  \"b\": {}\n}"},
      {"{\"l\":[{\"x\":1},{\"y\":\"\"}]}",
       "{\n  \"l\": [\n    {\n      \"x\": 1\n    },\n    {\n      \"y\": \"\"\n    }\n  ]\n}"},
      // Structure inside strings, escaped quotes and backslashes included.
      {"{\"k\":\"{a:[1,2]} \\\" \\\\\",\"n\":\"\\u0026\"}",
       "{\n  \"k\": \"{a:[1,2]} \\\" \\\\\",\n  \"n\": \"\\u0026\"\n}"},
  };
  // The expected layout uses two-space indentation, a space after each colon, and empty containers
  // kept on one line. Nothing inside a string literal is treated as structure, including escaped
  // quotes and backslashes.
  for (const auto& c : cases) EXPECT_EQ(prettyJson(c.compact), c.pretty) << c.compact;
}

}  // namespace
}  // namespace hrb
