// hrb-agent-upload: the HTTPS exchange of the daily report, in a process of
// its own so that the resident agent never holds libcurl and OpenSSL.
//
//   hrb-agent-upload URL TIMEOUT_MS [CA_FILE] < body
//
// Reads the form body from standard input to its end, posts it, and writes
// "ok\n" or "error\n" and the error's text to standard output. Exit status 0
// after "ok", 1 after "error", 2 for a bad command line.
#include <chrono>
#include <cstdlib>
#include <string>

#include "agent/io.h"
#include "report/upload.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    hrb::writeAll(2, "usage: hrb-agent-upload URL TIMEOUT_MS [CA_FILE] < body\n");
    return 2;
  }
  std::string body;
  hrb::readAll(0, body);  // a read error leaves the body short, as a closed input would
  hrb::UploadOptions options{argv[1], argc == 4 ? argv[3] : "",
                             std::chrono::milliseconds(std::atoll(argv[2]))};
  hrb::Status s = hrb::postForm(options, body);
  hrb::writeAll(1, s.ok() ? "ok\n" : "error\n" + s.text());
  return s.ok() ? 0 : 1;
}
