// hrb-agent-upload: the HTTPS exchange of the daily report, in a process of
// its own so that the resident agent never holds libcurl and OpenSSL.
//
//   hrb-agent-upload URL TIMEOUT_MS LENGTH [CA_FILE] < body
//
// Reads the form body from standard input to its end and posts it only if
// exactly LENGTH bytes arrived without a read error. Writes "answered\n" as
// soon as the final response's headers are in, then "ok\n", or "error\n"
// and the error's text, to standard output. Exit status 0 after "ok", 1
// after "error", 2 for a bad command line. It confines itself first (see
// report/sandbox.h): a call outside its allowlist ends it with SIGSYS.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/io.h"
#include "report/sandbox.h"
#include "report/upload.h"

namespace {

bool parseCount(std::string_view text, uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t timeoutMs = 0, length = 0;
  if (argc < 4 || argc > 5 || !parseCount(argv[2], timeoutMs) || !parseCount(argv[3], length)) {
    hrb::writeAll(2, "usage: hrb-agent-upload URL TIMEOUT_MS LENGTH [CA_FILE] < body\n");
    return 2;
  }
  const std::string url = argv[1];
  const std::string caFile = argc == 5 ? argv[4] : "";
#ifndef HRB_UNCONFINED_HELPER
  // Before the first byte from anywhere is read: from here on the process
  // can do nothing but this exchange.
  if (hrb::Status s = hrb::confineUploadHelper(hrb::uploadReadablePaths(caFile)); !s.ok()) {
    hrb::writeAll(1, "error\n" + hrb::postError(url, s.text()).text());
    return 1;
  }
#endif
  std::string body;
  const int readError = hrb::readAll(0, body);
  // A short or broken body is never posted: the report would reach the
  // vendor cut off, and nobody would know.
  if (readError != 0 || body.size() != length) {
    std::string cause = readError != 0
                            ? "reading the report body: " + hrb::systemErrorText(readError)
                            : "report body incomplete: " + std::to_string(body.size()) + " of " +
                                  std::to_string(length) + " bytes";
    hrb::writeAll(1, "error\n" + hrb::postError(url, cause).text());
    return 1;
  }
  hrb::UploadOptions options{url, caFile, std::chrono::milliseconds(timeoutMs)};
  hrb::Status s = hrb::postForm(options, body, [] { hrb::writeAll(1, "answered\n"); });
  hrb::writeAll(1, s.ok() ? "ok\n" : "error\n" + s.text());
  return s.ok() ? 0 : 1;
}
