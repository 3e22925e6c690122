// Who the agent becomes before it opens the panel's database.
#include "agent/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "agent/io.h"
#include "tests/testutil.h"

namespace hrb::test {
namespace {

constexpr uid_t kSite = 4242;  // a panel user, with no entry in passwd
constexpr gid_t kSiteGroup = 4343;
constexpr uid_t kOther = 4545;

bool root() { return geteuid() == 0; }

// Runs body in a child process and gives what it wrote to the pipe.
std::string inChild(const std::function<std::string()>& body) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    writeAll(out[1], body());
    _exit(0);
  }
  close(out[1]);
  std::string text;
  readAll(out[0], text);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

// The lines of /proc/self/status that say who a process is and may be.
std::string credentials() {
  std::string all = readFile("/proc/self/status"), kept;
  std::istringstream lines(all);
  for (std::string line; std::getline(lines, line);)
    for (const char* field : {"Uid:", "Gid:", "Groups:", "CapInh:", "CapPrm:", "CapEff:", "CapBnd:",
                              "CapAmb:", "NoNewPrivs:"})
      if (line.rfind(field, 0) == 0)
        kept += line.substr(0, line.find_last_not_of(" \t") + 1) + "\n";  // "Groups:\t \n"
  return kept;
}

std::string expectedCredentials(uid_t uid, gid_t gid) {
  const std::string u = std::to_string(uid), g = std::to_string(gid);
  const std::string none = "0000000000000000";
  return "Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u + "\n" + "Gid:\t" + g + "\t" + g + "\t" + g +
         "\t" + g + "\n" + "Groups:\nCapInh:\t" + none + "\nCapPrm:\t" + none + "\nCapEff:\t" +
         none + "\nCapBnd:\t" + none + "\nCapAmb:\t" + none + "\nNoNewPrivs:\t1\n";
}

std::string describe(const Result<std::optional<Identity>>& r) {
  if (!r.ok()) return "error: " + r.error();
  if (!r.value()) return "missing";
  return std::to_string(r.value()->uid) + ":" + std::to_string(r.value()->gid);
}

TEST(Identity, TheControllerIsWhoeverCanPutAnotherFileInItsPlace) {
  if (!root()) GTEST_SKIP() << "needs root to give files away";
  TempDir dir;
  // /tmp/x/site (the site's folder) holds the site's own file and one
  // that root owns; /tmp/x/rootonly holds only root's.
  const std::string site = dir.file("site"), rootOnly = dir.file("rootonly");
  ASSERT_EQ(mkdir(site.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(rootOnly.c_str(), 0755), 0);
  ASSERT_EQ(chown(site.c_str(), kSite, kSiteGroup), 0);
  writeFile(site + "/own.sq3", "");
  ASSERT_EQ(chown((site + "/own.sq3").c_str(), kSite, kSiteGroup), 0);
  writeFile(site + "/roots.sq3", "");
  writeFile(rootOnly + "/db.sq3", "");
  ASSERT_EQ(chown((rootOnly + "/db.sq3").c_str(), 0, 7), 0);
  writeFile(rootOnly + "/others.sq3", "");
  ASSERT_EQ(chown((rootOnly + "/others.sq3").c_str(), kOther, kOther), 0);
  // Links: the site's own, into root's folder; root's, into the site's.
  ASSERT_EQ(symlink((rootOnly + "/db.sq3").c_str(), (site + "/link.sq3").c_str()), 0);
  ASSERT_EQ(lchown((site + "/link.sq3").c_str(), kSite, kSiteGroup), 0);
  ASSERT_EQ(symlink("../site/own.sq3", (rootOnly + "/rel.sq3").c_str()), 0);

  struct Case {
    std::string path, want;
  } cases[] = {
      {site + "/own.sq3", "4242:4343"},
      // Root's file in the site's folder: the site can swap it at will.
      {site + "/roots.sq3", "4242:4343"},
      {rootOnly + "/db.sq3", "0:7"},
      {rootOnly + "/others.sq3", "4545:4545"},
      // The site's link to root's file is still the site's to change.
      {site + "/link.sq3", "4242:4343"},
      {rootOnly + "/rel.sq3", "4242:4343"},
      {rootOnly + "/../site/./own.sq3", "4242:4343"},
      {rootOnly + "/../rootonly/db.sq3", "0:7"},
      {site + "/absent.sq3", "missing"},
      {dir.file("absent/db.sq3"), "missing"},
      {site + "/own.sq3/db.sq3", "missing"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(controllerOf(c.path)), c.want) << c.path;

  // A loop of links is an error, not a hang.
  ASSERT_EQ(symlink("loop2", dir.file("loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", dir.file("loop2").c_str()), 0);
  EXPECT_EQ(describe(controllerOf(dir.file("loop1"))), "error: cannot find who controls " +
                                                           dir.file("loop1") +
                                                           ": too many levels of symbolic links");
}

TEST(Identity, BecomingAUserLeavesNothingOfRoot) {
  if (!root()) GTEST_SKIP() << "needs root";
  TempDir dir;
  const std::string secret = dir.file("root-only");
  writeFile(secret, "x");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  std::string seen = inChild([&] {
    Status s = becomeIdentity(Identity{kSite, kSiteGroup});
    if (!s.ok()) return s.text();
    std::string text = credentials();
    if (setuid(0) == 0) text += "setuid(0) worked\n";
    if (open(secret.c_str(), O_RDONLY) >= 0) text += "read root's file\n";
    return text;
  });
  EXPECT_EQ(seen, expectedCredentials(kSite, kSiteGroup));
}

TEST(Identity, RootWithoutCapabilitiesStaysSoAcrossExec) {
  if (!root()) GTEST_SKIP() << "needs root";
  TempDir dir;
  const std::string sites = dir.file("sites-file");
  writeFile(sites, "x");
  ASSERT_EQ(chown(sites.c_str(), kSite, kSiteGroup), 0);
  ASSERT_EQ(chmod(sites.c_str(), 0600), 0);
  // Root that keeps its user but not its privilege: it cannot read a file
  // that is not root's, and a program it runs gets no capability back.
  std::string seen = inChild([&] {
    Status s = becomeIdentity(Identity{0, 0});
    if (!s.ok()) return s.text();
    std::string text;
    if (open(sites.c_str(), O_RDONLY) >= 0) text += "read the site's file\n";
    int out[2];
    if (pipe(out) != 0) return text + "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      execl("/bin/cat", "cat", "/proc/self/status", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string status;
    readAll(out[0], status);
    waitpid(pid, nullptr, 0);
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("CapEff:", 0) == 0 || line.rfind("CapPrm:", 0) == 0) text += line + "\n";
    return text;
  });
  EXPECT_EQ(seen, "CapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n");
}

TEST(Identity, WithoutAPanelTheServiceUserOrNobody) {
  EXPECT_EQ(serviceIdentity("no-such-user-hrb"), serviceIdentity("nobody"));
  const Identity nobody = serviceIdentity("nobody");
  EXPECT_NE(nobody.uid, 0u);
  if (!root()) GTEST_SKIP() << "needs root";
  TempDir dir;
  std::string seen = inChild([&] {
    Result<Identity> who = becomeDatabaseController(dir.file("panel/db.sq3"));
    if (!who.ok()) return who.error();
    return std::to_string(who.value().uid) + " " + std::to_string(getuid());
  });
  const Identity expected = serviceIdentity();
  EXPECT_EQ(seen, std::to_string(expected.uid) + " " + std::to_string(expected.uid));
}

}  // namespace
}  // namespace hrb::test
