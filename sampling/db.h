// Access to the panel's SQLite database. A handle belongs to one job run and
// is never shared between threads; it owns its connections, the statements
// prepared through it and (through shared ownership) the connections that
// open result sets still hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "agent/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace hrb {

class Connection;

// The kinds the agent binds: text, double (REAL) and integer.
using Value = std::variant<std::string, double, int64_t>;

struct ExecResult {
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;
};

class Statement {
 public:
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

 private:
  friend class DB;
  Statement(std::shared_ptr<Connection> conn, sqlite3_stmt* stmt)
      : conn_(std::move(conn)), stmt_(stmt) {}
  std::shared_ptr<Connection> conn_;
  sqlite3_stmt* stmt_;
};

// A result set. While open it keeps its connection busy (and SQLite's shared
// lock on the file); it closes itself when next() gives false.
class Rows {
 public:
  ~Rows() { close(); }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // True when a further row is current. False at the end and also when
  // stepping fails: the two are deliberately not told apart.
  bool next();

  // Reads every column of the current row as text into `dest`, first column
  // first. Stops with an error at the first column that cannot be read.
  Status scan(const std::vector<std::string*>& dest);

  void close();

 private:
  friend class DB;
  Rows(std::shared_ptr<Connection> conn, sqlite3_stmt* stmt)
      : conn_(std::move(conn)), stmt_(stmt) {}
  std::shared_ptr<Connection> conn_;
  sqlite3_stmt* stmt_;
};

class DB {
 public:
  enum class Access {
    ReadWrite,  // what the jobs use
    ReadOnly,   // for a look at a live panel that must change nothing
  };

  // Opens the first connection with the agent's settings, which proves the
  // database usable. Unlike SQLite's default the file is never created: the
  // panel owns it, and an empty file left by the agent would lock the panel
  // out of its own database.
  static Result<std::unique_ptr<DB>> open(const std::string& path,
                                          Access access = Access::ReadWrite);

  ~DB() { close(); }
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Compiles on an idle connection, opening a further one if all are busy.
  // The statement is finalized when the handle closes.
  Result<Statement*> prepare(const std::string& sql);

  // Reset, bind by position, step once. Each execution is its own
  // transaction (autocommit).
  Result<ExecResult> exec(Statement* stmt, const std::vector<Value>& values);

  Result<std::unique_ptr<Rows>> query(const std::string& sql);

  // Finalizes every prepared statement and closes the idle connections; a
  // connection held by an open result set closes with that result set.
  void close();

  size_t connectionCount() const { return conns_.size(); }

 private:
  struct Compiled {
    std::shared_ptr<Connection> conn;
    sqlite3_stmt* stmt;
  };

  DB(std::string path, Access access) : path_(std::move(path)), access_(access) {}
  Result<std::shared_ptr<Connection>> idleConnection();
  Result<Compiled> compile(const std::string& sql);

  std::string path_;
  Access access_;
  std::vector<std::shared_ptr<Connection>> conns_;
  std::vector<std::unique_ptr<Statement>> stmts_;
};

// Process-wide library settings, before the first connection is opened:
// SQLite keeps no memory statistics, which would take a global lock on
// every allocation for figures the agent never reads; and a connection's
// page cache grows page by page instead of starting with a block of twenty
// pages (some 75 KiB) that a run of a few inserts never fills. Three checks
// hold a connection at once every minute, so that block would be most of
// the heap that each minute faults in and trims again.
void configureSqliteLibrary();

// Marks the database at `path` as sampled by this process, for as long as
// it lives, so that a second agent on the same panel is refused instead of
// inserting a second set of rows every minute. The mark is an open file
// description's lock on a byte of the file that SQLite never locks: it
// belongs to that file (whatever path leads to it), creates nothing beside
// it, and the kernel drops it however the process ends. Fails when another
// process holds it; holds nothing, and does not fail, where there is no
// such file yet (the checks report that in their own words) or the file
// cannot be locked.
Status holdSamplingLock(const std::string& path);

// The panel database at the fixed path; what every job run calls.
Result<std::unique_ptr<DB>> newDB();

// "YYYY-MM-DD hh:mm:00" in UTC: the stamp of every row of one job run.
std::string minuteTimestamp(std::chrono::system_clock::time_point now);

// The text of a database error: SQLite's message for the connection, or its
// text for the result code, with the system's reason after ": " where SQLite
// recorded one for an open or I/O failure.
std::string sqliteErrorText(sqlite3* db, int code);

}  // namespace hrb
