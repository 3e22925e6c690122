// Helpers shared by the tests: temporary folders, a clock that moves only
// when told, SQLite files with the sample panel schema, and child processes.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/clock.h"

namespace hrb::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

// Sleeping moves both clocks at once; nothing waits for real.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime wall) : wall(wall), mono(MonoTime{} + std::chrono::hours(1)) {}
  WallTime wallNow() override { return wall; }
  MonoTime monoNow() override { return mono; }
  void sleepUntil(MonoTime t) override {
    if (t > mono) advance(t - mono);
  }
  void sleepFor(std::chrono::nanoseconds d) override { advance(d); }
  void advance(std::chrono::nanoseconds d) {
    mono += std::chrono::duration_cast<MonoTime::duration>(d);
    wall += std::chrono::duration_cast<WallTime::duration>(d);
  }

  WallTime wall;
  MonoTime mono;
};

// A UTC wall time; the tests run with TZ=UTC.
WallTime utc(int y, int mo, int d, int h, int mi, int s, int ms = 0);

// A new SQLite file with the sample panel schema.
std::string createPanelDatabase(const TempDir& dir, const std::string& name = "db.sq3");

// Runs statements on a database, failing the test on error.
void execSql(const std::string& dbPath, const std::string& sql);

// Runs a query and gives each row as its columns' texts joined by '|'
// (NULL as "NULL"), rows in order.
std::vector<std::string> queryRows(const std::string& dbPath, const std::string& sql);

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::vector<std::string> env;  // extra NAME=value entries
  int stdoutFd = -1;             // a descriptor to use as standard output
  std::chrono::milliseconds timeout{20000};
  std::vector<int> closed;  // standard descriptors the program starts without
};

// Runs a program to its end (killing it by its pid after the timeout).
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace hrb::test

namespace hrb::test {

// A real HTTPS server on 127.0.0.1 (tests/tls_server.py) with a certificate
// authority made for it at start. It records every request it receives.
struct TlsServerOptions {
  // What the server's certificate names.
  std::string subjectAltName = "IP:127.0.0.1,DNS:localhost";
  // More arguments for tests/tls_server.py, such as --alpn or --max-tls.
  std::vector<std::string> args;
};

class TlsServer {
 public:
  explicit TlsServer(const TlsServerOptions& options = {});
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  bool running() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  std::string caFile() const { return dir_.file("ca.crt"); }
  // A certificate authority that did not sign the server's certificate.
  std::string otherCaFile() const { return dir_.file("other-ca.crt"); }
  // The raw requests received so far, in order.
  std::vector<std::string> requests() const;
  // For each handshake so far, the TLS version and the protocol chosen.
  std::vector<std::string> negotiated() const;

 private:
  TempDir dir_;
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace hrb::test
