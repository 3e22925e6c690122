#include "sampling/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>

#include "agent/clock.h"
#include "sampling/constants.h"
#include "sampling/dbtext.h"

namespace hrb {

class Connection {
 public:
  explicit Connection(sqlite3* db) : db(db) {}
  ~Connection() { sqlite3_close_v2(db); }
  sqlite3* const db;
  bool busy = false;  // held by an open result set
};

namespace {

// Without SQLITE_OPEN_CREATE, see DB::open.
constexpr int kOpenFlags = SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;

Result<std::shared_ptr<Connection>> openConnection(const std::string& path, DB::Access access) {
  if (sqlite3_threadsafe() == 0)
    return Status::error("sqlite library was not compiled for thread-safe operation");
  sqlite3* raw = nullptr;
  const int mode = access == DB::Access::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags | mode, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = sqliteErrorText(raw, rc);
    sqlite3_close_v2(raw);
    return Status::error(text);
  }
  auto conn = std::make_shared<Connection>(raw);
  // The panel's user can change this file at will: SQLite's settings for a
  // file of untrusted origin. Defensive mode refuses what could corrupt it
  // (schema writes, journal off); an untrusted schema may call only
  // functions and virtual tables free of side effects in its triggers and
  // views; cell sizes are checked as pages are read. A sound schema notices
  // none of them.
  if (sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK ||
      sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) != SQLITE_OK)
    return Status::error(sqliteErrorText(raw, SQLITE_ERROR));
  // The busy timeout comes first so that the later settings already wait
  // for locks; synchronous is the first to read the schema.
  for (const char* sql : {"PRAGMA busy_timeout = 5000;", "PRAGMA locking_mode = NORMAL;",
                          "PRAGMA cell_size_check = ON;", "PRAGMA synchronous = NORMAL;"}) {
    rc = sqlite3_exec(raw, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return Status::error(sqliteErrorText(raw, rc));
  }
  return conn;
}

}  // namespace

std::string sqliteErrorText(sqlite3* db, int code) {
  const int primary = code & 0xff;
  const int extended = db ? sqlite3_extended_errcode(db) : code;
  std::string text = db ? sqlite3_errmsg(db) : "";
  if (text.empty()) text = sqlite3_errstr(code);
  if (db &&
      (primary == SQLITE_CANTOPEN || (primary == SQLITE_IOERR && extended != SQLITE_IOERR_NOMEM))) {
    int sysErr = sqlite3_system_errno(db);
    if (sysErr != 0) text += ": " + systemErrorText(sysErr);
  }
  return text;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

bool Rows::next() {
  if (!stmt_) return false;
  if (sqlite3_step(stmt_) == SQLITE_ROW) return true;
  close();
  return false;
}

Status Rows::scan(const std::vector<std::string*>& dest) {
  if (!stmt_) return Status::error("sql: Rows are closed");
  int n = sqlite3_column_count(stmt_);
  if (static_cast<int>(dest.size()) != n)
    return Status::error("sql: expected " + std::to_string(n) +
                         " destination arguments in Scan, not " + std::to_string(dest.size()));
  for (int i = 0; i < n; ++i) {
    Result<std::string> text = columnAsText(stmt_, i);
    if (!text.ok()) return text.status();
    *dest[i] = std::move(text.value());
  }
  return Status();
}

void Rows::close() {
  if (!stmt_) return;
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  conn_->busy = false;
  conn_.reset();
}

Result<std::unique_ptr<DB>> DB::open(const std::string& path, Access access) {
  std::unique_ptr<DB> db(new DB(path, access));
  Result<std::shared_ptr<Connection>> conn = openConnection(path, access);
  if (!conn.ok()) return conn.status();
  db->conns_.push_back(std::move(conn.value()));
  return db;
}

Result<std::shared_ptr<Connection>> DB::idleConnection() {
  for (const auto& c : conns_)
    if (!c->busy) return c;
  Result<std::shared_ptr<Connection>> conn = openConnection(path_, access_);
  if (conn.ok()) conns_.push_back(conn.value());
  return conn;
}

Result<DB::Compiled> DB::compile(const std::string& sql) {
  Result<std::shared_ptr<Connection>> conn = idleConnection();
  if (!conn.ok()) return conn.status();
  sqlite3* raw = conn.value()->db;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(raw, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return Status::error(sqliteErrorText(raw, rc));
  return Compiled{conn.value(), stmt};
}

Result<Statement*> DB::prepare(const std::string& sql) {
  Result<Compiled> c = compile(sql);
  if (!c.ok()) return c.status();
  stmts_.push_back(std::unique_ptr<Statement>(new Statement(c.value().conn, c.value().stmt)));
  return stmts_.back().get();
}

Result<ExecResult> DB::exec(Statement* s, const std::vector<Value>& values) {
  sqlite3_stmt* stmt = s->stmt_;
  sqlite3* raw = s->conn_->db;
  sqlite3_reset(stmt);
  auto fail = [&](int rc) -> Result<ExecResult> {
    std::string text = sqliteErrorText(raw, rc);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return Status::error(text);
  };
  for (size_t i = 0; i < values.size(); ++i) {
    const int pos = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    if (const auto* text = std::get_if<std::string>(&values[i])) {
      // An empty text stays TEXT: SQLite binds a non-null pointer with
      // length 0 as an empty string, never as NULL.
      rc = sqlite3_bind_text(stmt, pos, text->data(), static_cast<int>(text->size()),
                             SQLITE_TRANSIENT);
    } else if (const auto* d = std::get_if<double>(&values[i])) {
      rc = sqlite3_bind_double(stmt, pos, *d);
    } else {
      rc = sqlite3_bind_int64(stmt, pos, std::get<int64_t>(values[i]));
    }
    if (rc != SQLITE_OK) return fail(rc);
  }
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW && rc != SQLITE_OK) return fail(rc);
  return ExecResult{sqlite3_changes64(raw), sqlite3_last_insert_rowid(raw)};
}

Result<std::unique_ptr<Rows>> DB::query(const std::string& sql) {
  Result<Compiled> c = compile(sql);
  if (!c.ok()) return c.status();
  c.value().conn->busy = true;
  return std::unique_ptr<Rows>(new Rows(c.value().conn, c.value().stmt));
}

void DB::close() {
  stmts_.clear();
  conns_.clear();
}

void configureSqliteLibrary() {
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
}

Status holdSamplingLock(const std::string& path) {
  // SQLite locks bytes from 1 GiB on, up to 512 of them, and keeps the page
  // that holds them out of the database: the byte just past them is in
  // that page for every page size but the smallest, and no SQLite lock
  // ever meets it.
  constexpr off_t kSamplerByte = 0x40000000 + 512;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  short type = F_WRLCK;
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    // Allowed to read only, an agent could insert nothing; a shared lock
    // still meets the other's.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    type = F_RDLCK;
  }
  if (fd < 0) return Status();
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kSamplerByte;
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return Status();  // held until the process ends
  const int err = errno;
  ::close(fd);
  if (err == EAGAIN || err == EACCES)
    return Status::error("another hrb-agent is already running on " + path);
  return Status();
}

Result<std::unique_ptr<DB>> newDB() { return DB::open(databasePath); }

std::string minuteTimestamp(std::chrono::system_clock::time_point now) {
  LocalTime t = toUtc(now);
  t.second = 0;
  return formatDateTime(t);
}

}  // namespace hrb
