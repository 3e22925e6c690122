/*
 * Provides the test helpers: temporary folders that remove themselves, whole-file reads and
 * writes, UTC wall times, SQLite setup and queries that report failures through gtest, and a
 * child-process runner that collects standard output and error under one deadline. TlsServer
 * builds on runProcess. It makes two certificate authorities and a server certificate with the
 * openssl command, starts tests/tls_server.py, and reads the port that the script prints. Its
 * accessors later parse the request and ALPN logs that the script writes into the same temporary
 * folder. The SQLite helpers open and close the database within each call, so no connection
 * outlives a call.
 */
#include "tests/testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

// Declared here because runProcess copies the parent's environment and TlsServer hands it to the
// server unchanged.
extern char** environ;

namespace hrb::test {

TempDir::TempDir() {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
  // string literal.
  char tmpl[] = "/tmp/hrb-test-XXXXXX";
  char* p = mkdtemp(tmpl);
  // No test can go on without its folder, so failure ends the whole binary.
  if (!p) std::abort();
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner rights are restored on the folder itself before removal, because remove_all cannot
  // delete entries of a folder a test made unwritable. The error_code overloads keep the
  // destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  // A file that failed to open gives no characters, so a missing file reads as an empty string;
  // negotiated relies on this before any handshake.
  ss << f.rdbuf();
  return ss.str();
}

WallTime utc(int y, int mo, int d, int h, int mi, int s, int ms) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC whatever TZ is. The milliseconds are added after the conversion
  // because time_t holds whole seconds. For example, utc(2024,5,6,10,15,0,250) sets tm_year 124
  // and tm_mon 4, then adds 250 ms.
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

std::string createPanelDatabase(const TempDir& dir, const std::string& name) {
  std::string path = dir.file(name);
  // Running the schema on a fresh path creates the file, since sqlite3_open makes missing
  // databases.
  execSql(path, readFile(std::string(HRB_SOURCE_DIR) + "/panel/schema.sql"));
  return path;
}

void execSql(const std::string& dbPath, const std::string& sql) {
  sqlite3* db = nullptr;
  // ASSERT_EQ in a void helper returns from execSql only; the calling test keeps running, with the
  // failure recorded.
  ASSERT_EQ(sqlite3_open(dbPath.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << " in: " << sql;
  sqlite3_free(err);
  sqlite3_close(db);
}

std::vector<std::string> queryRows(const std::string& dbPath, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  // Read-only, so a query can neither create a missing file nor change the data. Each failure is
  // recorded and yields an empty vector instead of stopping the test.
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << dbPath;
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db) << " in: " << sql;
    sqlite3_close(db);
    return rows;
  }
  // Any result other than SQLITE_ROW, finished or failed, ends the loop with the rows gathered so
  // far.
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i) row += "|";
      const unsigned char* t = sqlite3_column_text(stmt, i);
      // sqlite3_column_text gives null only for an SQL NULL, so a row of 1, NULL and 'a' becomes
      // "1|NULL|a", while an empty text stays empty.
      row += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps every pipe end out of the child except the copies made by dup2, which
  // clear that flag. Without it the child would hold the write ends open and reading could never
  // see end of file.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With stdoutFd set, the stdout pipe's write end is closed at exec, so result.out comes back
  // empty.
  posix_spawn_file_actions_adddup2(&actions, options.stdoutFd >= 0 ? options.stdoutFd : outPipe[1],
                                   1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // Standard input is /dev/null so the child never waits on the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // File actions run in the order added, so a descriptor listed here is closed even after the dup2
  // above.
  for (int fd : options.closed) posix_spawn_file_actions_addclose(&actions, fd);

  std::vector<std::string> envStrings;
  // Each extra entry removes every inherited entry of the same name. "NAME=value" then adds the
  // new one, while a bare "NAME" only removes. For example, {"TZ=X", "HOME"} replaces TZ and drops
  // HOME.
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  for (const std::string& extra : options.env) {
    std::string name = extra.substr(0, extra.find('='));
    // rfind with position 0 tests whether s starts with "NAME=".
    std::erase_if(envStrings, [&](const std::string& s) { return s.rfind(name + "=", 0) == 0; });
    if (extra.find('=') != std::string::npos) envStrings.push_back(extra);  // "NAME" alone unsets
  }
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // posix_spawnp needs mutable char pointers, which the const argv cannot give.
  std::vector<std::string> argCopy = argv;
  for (auto& s : argCopy) args.push_back(s.data());
  args.push_back(nullptr);

  ProcessResult result;
  pid_t pid = -1;
  // posix_spawnp searches PATH for args[0] and returns an error number instead of setting errno.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its write ends so that read returns 0 once the child's copies close.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return result;
  }
  // One deadline covers the whole run. Both pipes are polled together so that a child filling one
  // pipe while this loop waits on the other cannot stall.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool killed = false;
  struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Past the deadline the child is killed once, and draining continues with one-second polls
    // until both pipes report end of file.
    if (left.count() <= 0) {
      if (!killed) kill(pid, SIGKILL);
      killed = true;
      left = std::chrono::milliseconds(1000);
    }
    // A timeout of 0 goes round to recompute the time left; only a poll error stops reading early.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are included so that a finished pipe is still read, returns 0, and is
      // retired.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        // A negative fd makes poll skip the slot, and open counts the pipes still live.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  // The child is reaped even after SIGKILL. exitCode stays -1 unless it exited normally.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  // A kill is recorded as a failure, but the output and status gathered are still returned.
  if (killed) ADD_FAILURE() << argv[0] << " did not end in time";
  return result;
}

}  // namespace hrb::test

namespace hrb::test {

namespace {

bool makeCa(const TempDir& dir, const std::string& name) {
  // A self-signed P-256 authority with an unencrypted key, valid two days, named by its CN. It is
  // true only when openssl exits 0.
  return runProcess({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir.file(name + ".key"),
                     "-out", dir.file(name + ".crt"), "-days", "2", "-subj", "/CN=" + name})
             .exitCode == 0;
}

}  // namespace

TlsServer::TlsServer(const TlsServerOptions& options) {
  // The extension file must exist before signing, so that the certificate's subjectAltName is the
  // one the options ask for.
  writeFile(dir_.file("ext.cnf"), "subjectAltName=" + options.subjectAltName + "\n");
  if (!makeCa(dir_, "ca") || !makeCa(dir_, "other-ca")) {
    ADD_FAILURE() << "openssl could not make the certificate authorities";
    // Returning early leaves pid_ at -1 and port_ at 0, so running() is false and the fixture's
    // SetUp assertion stops the test.
    return;
  }
  ProcessResult csr =
      runProcess({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", dir_.file("server.key"), "-out", dir_.file("server.csr"),
                  "-subj", "/CN=127.0.0.1"});
  ProcessResult sign =
      runProcess({"openssl", "x509", "-req", "-in", dir_.file("server.csr"), "-CA",
                  dir_.file("ca.crt"), "-CAkey", dir_.file("ca.key"), "-CAcreateserial", "-out",
                  dir_.file("server.crt"), "-days", "2", "-extfile", dir_.file("ext.cnf")});
  if (csr.exitCode != 0 || sign.exitCode != 0) {
    ADD_FAILURE() << "openssl could not sign the server certificate: " << sign.err;
    return;
  }
  int out[2];
  // Only the server's standard output is piped, to read the port. Its standard error stays the
  // test binary's.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::string script = std::string(HRB_SOURCE_DIR) + "/tests/tls_server.py";
  std::vector<std::string> argv = {"python3", script,
                                   "--cert",  dir_.file("server.crt"),
                                   "--key",   dir_.file("server.key"),
                                   "--log",   dir_.file("requests.log")};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<char*> args;
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "python3", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    ADD_FAILURE() << "cannot start the TLS server";
    return;
  }
  // pid_ is set before the port is read, so the destructor kills the server even if no port ever
  // arrives.
  pid_ = pid;
  // The server says its port once it listens, then closes its output; a
  // server that says nothing within the deadline has failed to start.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    struct pollfd p = {out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[64];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  // atoi takes the leading digits, so "8443\n" gives 8443, while no output gives 0.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) ADD_FAILURE() << "the TLS server did not say its port";
}

TlsServer::~TlsServer() {
  if (pid_ > 0) {
    // waitpid after the kill reaps the child so no zombie remains.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string TlsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> TlsServer::negotiated() const {
  std::vector<std::string> out;
  const std::string log = readFile(dir_.file("requests.log.alpn"));
  // Each newline ends one handshake's entry, and text after the last newline is not returned.
  for (size_t pos = 0, nl; (nl = log.find('\n', pos)) != std::string::npos; pos = nl + 1)
    out.push_back(log.substr(pos, nl - pos));
  return out;
}

std::vector<std::string> TlsServer::requests() const {
  std::vector<std::string> out;
  std::string log = readFile(dir_.file("requests.log"));
  size_t pos = 0;
  while (pos < log.size()) {
    size_t nl = log.find('\n', pos);
    if (nl == std::string::npos) break;
    // Each record is a decimal length line, then that many bytes, then one separator byte that is
    // skipped. For example, "5\nhello\n" gives "hello" and moves pos to 2+5+1 = 8.
    size_t len = std::stoul(log.substr(pos, nl - pos));
    out.push_back(log.substr(nl + 1, len));
    pos = nl + 1 + len + 1;
  }
  return out;
}

}  // namespace hrb::test
