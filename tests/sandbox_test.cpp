// The upload helper's confinement, tried call by call through a probe that
// confines itself the same way.
#include "report/sandbox.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "tests/testutil.h"

namespace hrb::test {
namespace {

bool kernelHasLandlock() { return syscall(444, nullptr, 0, 1) >= 1; }

TEST(UploadSandbox, LetsTheExchangeThroughAndStopsEverythingElse) {
#ifdef HRB_SANITIZED
  GTEST_SKIP() << "sanitized helpers run unconfined";
#endif
  const bool landlock = kernelHasLandlock();
  const std::string denied = landlock ? "permission denied" : "ok";
  TempDir dir;
  writeFile(dir.file("panel.sq3"), "x");
  struct Case {
    std::string action, path, out;
    int signal = 0;
  } cases[] = {
      // What a TLS exchange reads, and nothing else of the host's files.
      {"read", "/etc/ld.so.cache", "ok"},
      {"list", "/etc/ssl", "ok"},
      {"read", dir.file("panel.sq3"), denied},
      {"list", dir.path(), denied},
      {"read", "/proc/self/status", denied},
      {"write", dir.file("new"), denied},
      // Internet sockets and threads, for the resolver and the exchange.
      {"inet", "", "ok ok"},
      {"thread", "", "ok"},
      // Local sockets are refused, so that glibc goes on to DNS.
      {"unix", "", "permission denied"},
      // Everything else ends the process at once.
      {"mkdir", dir.file("d"), "", SIGSYS},
      {"fork", "", "", SIGSYS},
      {"exec", "", "", SIGSYS},
      {"ptrace", "", "", SIGSYS},
      {"signal-parent", "", "", SIGSYS},
      {"raise-limit", "", "", SIGSYS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.path);
    ProcessResult r = runProcess({HRB_SANDBOX_PROBE, c.action, c.path});
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_FALSE(std::ifstream(dir.file("new")).good() && landlock);
}

}  // namespace
}  // namespace hrb::test
