// The report encoder: any bytes in the panel's rows give valid JSON and
// valid UTF-8, and valid UTF-8 comes back unchanged when decoded.
#include <cstddef>
#include <cstdint>
#include <string>

#include "report/report.h"
#include "tests/json_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  hrb::Data d;
  d.server.Uid = text;
  d.harborline.Users.push_back(hrb::User{text, text, text, text, text});
  const std::string json = hrb::encodeReport(d);
  if (!hrb::test::validUtf8(json)) __builtin_trap();

  std::string literal;
  hrb::appendJsonString(literal, text);
  std::string decoded;
  if (!hrb::test::decodeJsonString(literal, decoded)) __builtin_trap();
  if (hrb::test::validUtf8(text) && decoded != text) __builtin_trap();
  // The document embeds the same literal for every text field.
  if (json.find("\"uid\":" + literal + ",") == std::string::npos) __builtin_trap();
  return 0;
}
