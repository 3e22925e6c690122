/* The floor of the database contract: exactly the work that the contract
 * asks for each minute and nothing else, in one thread. At second 0 it reads
 * /proc/stat and /proc/meminfo, takes the load averages and statfs of "/"
 * and "/home", opens three connections with the three settings and inserts
 * the memory row, the three load rows and the two disk rows, each in its
 * own transaction; a second later it reads /proc/stat again and opens a
 * fourth connection for the CPU row. It makes no log line, no plan and no
 * report: what the agent costs above it is the agent's own overhead.
 *
 *   floor DATABASE
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

static void readAll(const char* path) {
  char buf[8192];
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
}

static sqlite3* connect(const char* path) {
  sqlite3* db = NULL;
  if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI,
                      NULL) != SQLITE_OK) {
    fprintf(stderr, "floor: %s\n", sqlite3_errmsg(db));
    exit(1);
  }
  sqlite3_exec(db, "PRAGMA busy_timeout = 5000;", NULL, NULL, NULL);
  sqlite3_exec(db, "PRAGMA locking_mode = NORMAL;", NULL, NULL, NULL);
  sqlite3_exec(db, "PRAGMA synchronous = NORMAL;", NULL, NULL, NULL);
  return db;
}

/* One prepared insert, executed once: its own transaction. */
static void insert(sqlite3* db, const char* sql, const char* stamp, const char* text,
                   long long period, double value, int kind) {
  sqlite3_stmt* stmt = NULL;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, NULL) != SQLITE_OK) {
    fprintf(stderr, "floor: %s\n", sqlite3_errmsg(db));
    exit(1);
  }
  sqlite3_bind_text(stmt, 1, stamp, -1, SQLITE_TRANSIENT);
  if (kind == 0) {
    sqlite3_bind_double(stmt, 2, value);
  } else if (kind == 1) {
    sqlite3_bind_int64(stmt, 2, period);
    sqlite3_bind_text(stmt, 3, text, -1, SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_text(stmt, 2, text, -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(stmt, 3, value);
  }
  if (sqlite3_step(stmt) != SQLITE_DONE) {
    fprintf(stderr, "floor: %s\n", sqlite3_errmsg(db));
    exit(1);
  }
  sqlite3_finalize(stmt);
}

static void stampNow(char* out, size_t size) {
  time_t now = time(NULL);
  struct tm tm;
  gmtime_r(&now, &tm);
  strftime(out, size, "%Y-%m-%d %H:%M:00", &tm);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: floor DATABASE\n");
    return 2;
  }
  const char* path = argv[1];
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct timespec wake = {now.tv_sec - now.tv_sec % 60 + 60, 0};
    clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &wake, NULL);

    char stamp[32];
    readAll("/proc/stat");
    readAll("/proc/meminfo");
    double load[3];
    getloadavg(load, 3);
    struct statfs fs;
    statfs("/", &fs);
    statfs("/home", &fs);

    sqlite3* db = connect(path);
    stampNow(stamp, sizeof stamp);
    insert(db, "INSERT INTO instance_memory (created_at, value) VALUES (?,?)", stamp, NULL, 0, 35,
           0);
    sqlite3_close_v2(db);

    db = connect(path);
    stampNow(stamp, sizeof stamp);
    const long long periods[3] = {1, 5, 15};
    for (int i = 0; i < 3; ++i) {
      char text[32];
      snprintf(text, sizeof text, "%0.2f", load[i]);
      insert(db, "INSERT INTO instance_load_average (created_at, period, value) VALUES (?,?,?)",
             stamp, text, periods[i], 0, 1);
    }
    sqlite3_close_v2(db);

    db = connect(path);
    stampNow(stamp, sizeof stamp);
    insert(db, "INSERT INTO instance_disk_usage (created_at, disk, value) VALUES (?,?,?)", stamp,
           "/", 0, 45, 2);
    insert(db, "INSERT INTO instance_disk_usage (created_at, disk, value) VALUES (?,?,?)", stamp,
           "/home", 0, 45, 2);
    sqlite3_close_v2(db);

    struct timespec second = {wake.tv_sec + 1, 0};
    clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &second, NULL);
    readAll("/proc/stat");
    db = connect(path);
    stampNow(stamp, sizeof stamp);
    insert(db, "INSERT INTO instance_cpu (created_at, value) VALUES (?,?)", stamp, NULL, 0, 12, 0);
    sqlite3_close_v2(db);
  }
}
