// The command line: NUL-separated arguments.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  hrb::Options options;
  hrb::Status s = hrb::parseOptions(args, options);
  if (!s.ok() && s.text().empty()) __builtin_trap();  // every error says what it is
  return 0;
}
