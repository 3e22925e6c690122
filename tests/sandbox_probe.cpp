// Confines itself as the upload helper does, then tries one thing and says
// how it went: the tests run it to see what the confinement lets through.
//
//   sandbox_probe ACTION [PATH]
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "agent/io.h"
#include "report/sandbox.h"

namespace {

// Reads errno only when the call failed, so it must run right after the call whose result it is
// given. The returned text is what the tests compare, e.g. "permission denied".
std::string outcome(long rc) { return rc >= 0 ? "ok" : hrb::systemErrorText(errno); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string action = argv[1];
  const std::string path = argc > 2 ? argv[2] : "";
  // Confinement comes before any action, so each action is tried under the upload helper's rules.
  // A failure to confine is written out and exits with 1, kept apart from exit 2 for bad
  // arguments.
  if (hrb::Status s = hrb::confineUploadHelper(hrb::uploadReadablePaths("")); !s.ok()) {
    hrb::writeAll(1, s.text());
    return 1;
  }
  std::string result;
  if (action == "read") {
    result = outcome(open(path.c_str(), O_RDONLY));
  } else if (action == "list") {
    result = outcome(open(path.c_str(), O_RDONLY | O_DIRECTORY));
  } else if (action == "write") {
    result = outcome(open(path.c_str(), O_WRONLY | O_CREAT, 0600));
  } else if (action == "inet") {
    result =
        outcome(socket(AF_INET6, SOCK_STREAM, 0)) + " " + outcome(socket(AF_INET, SOCK_DGRAM, 0));
  } else if (action == "unix") {
    result = outcome(socket(AF_UNIX, SOCK_STREAM, 0));
  } else if (action == "thread") {
    std::thread t([&] { result = "ok"; });
    t.join();
  } else if (action == "mkdir") {
    result = outcome(mkdir(path.c_str(), 0700));
  } else if (action == "fork") {
    result = outcome(fork());
  } else if (action == "exec") {
    // execl returns only on failure, so reaching the next line means exec was refused, and errno
    // holds the reason.
    execl("/bin/true", "true", static_cast<char*>(nullptr));
    result = outcome(-1);
  } else if (action == "ptrace") {
    result = outcome(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr));
  } else if (action == "signal-parent") {
    // Signal 0 sends nothing; it only tests whether signalling the parent is allowed.
    result = outcome(kill(getppid(), 0));
  } else if (action == "raise-limit") {
    struct rlimit none {};
    // A raw prlimit64 call on the calling process (pid 0) that tries to set both open-file limits
    // to zero.
    result = outcome(syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &none, nullptr));
  } else {
    return 2;
  }
  hrb::writeAll(1, result);
  return 0;
}
