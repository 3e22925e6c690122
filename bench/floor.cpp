/* The floor of the database contract: exactly the work that the contract
 * asks for each minute and nothing else, in one thread. At second 0 it reads
 * /proc/stat and /proc/meminfo, takes the load averages and statfs of "/"
 * and "/home", opens three connections with the three settings and inserts
 * the memory row, the three load rows and the two disk rows, each in its
 * own transaction; a second later it reads /proc/stat again and opens a
 * fourth connection for the CPU row. It makes no log line, no plan and no
 * report: what the agent costs above it is the agent's own overhead.
 *
 * With --threads the same work takes the agent's shape, one thread per
 * check: the memory, load and disk parts each in a thread of their own that
 * sleeps to second 0, the CPU part in the main thread. What this costs above
 * the single thread is the cost of that shape alone.
 *
 *   floor [--threads] DATABASE
 */
#include <fcntl.h>
#include <pthread.h>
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

static const char* gPath;

static void sleepToMinute(struct timespec* wake) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  wake->tv_sec = now.tv_sec - now.tv_sec % 60 + 60;
  wake->tv_nsec = 0;
  clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, wake, NULL);
}

/* Each check's part in two halves, its reads and its connection with its
 * inserts, so that the single thread can do all the reads first. */
static double gLoad[3];

static void memoryRead(void) { readAll("/proc/meminfo"); }

static void memoryWrite(void) {
  char stamp[32];
  sqlite3* db = connect(gPath);
  stampNow(stamp, sizeof stamp);
  insert(db, "INSERT INTO instance_memory (created_at, value) VALUES (?,?)", stamp, NULL, 0, 35, 0);
  sqlite3_close_v2(db);
}

static void loadRead(void) { getloadavg(gLoad, 3); }

static void loadWrite(void) {
  char stamp[32];
  sqlite3* db = connect(gPath);
  stampNow(stamp, sizeof stamp);
  const long long periods[3] = {1, 5, 15};
  for (int i = 0; i < 3; ++i) {
    char text[32];
    snprintf(text, sizeof text, "%0.2f", gLoad[i]);
    insert(db, "INSERT INTO instance_load_average (created_at, period, value) VALUES (?,?,?)",
           stamp, text, periods[i], 0, 1);
  }
  sqlite3_close_v2(db);
}

static void diskRead(void) {
  struct statfs fs;
  statfs("/", &fs);
  statfs("/home", &fs);
}

static void diskWrite(void) {
  char stamp[32];
  sqlite3* db = connect(gPath);
  stampNow(stamp, sizeof stamp);
  insert(db, "INSERT INTO instance_disk_usage (created_at, disk, value) VALUES (?,?,?)", stamp, "/",
         0, 45, 2);
  insert(db, "INSERT INTO instance_disk_usage (created_at, disk, value) VALUES (?,?,?)", stamp,
         "/home", 0, 45, 2);
  sqlite3_close_v2(db);
}

/* A second after second 0's /proc/stat read: the other one and the row. */
static void cpuSecondHalf(const struct timespec* wake) {
  char stamp[32];
  struct timespec second = {wake->tv_sec + 1, 0};
  clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &second, NULL);
  readAll("/proc/stat");
  sqlite3* db = connect(gPath);
  stampNow(stamp, sizeof stamp);
  insert(db, "INSERT INTO instance_cpu (created_at, value) VALUES (?,?)", stamp, NULL, 0, 12, 0);
  sqlite3_close_v2(db);
}

struct Part {
  void (*read)(void);
  void (*write)(void);
};
static const struct Part kParts[] = {
    {memoryRead, memoryWrite}, {loadRead, loadWrite}, {diskRead, diskWrite}};

static void* everyMinute(void* arg) {
  const struct Part* part = (const struct Part*)arg;
  for (;;) {
    struct timespec wake;
    sleepToMinute(&wake);
    part->read();
    part->write();
  }
  return NULL;
}

int main(int argc, char** argv) {
  const int threads = argc == 3 && strcmp(argv[1], "--threads") == 0;
  if (argc != 2 + threads) {
    fprintf(stderr, "usage: floor [--threads] DATABASE\n");
    return 2;
  }
  gPath = argv[argc - 1];
  for (size_t i = 0; threads && i < sizeof kParts / sizeof kParts[0]; ++i) {
    pthread_t t;
    if (pthread_create(&t, NULL, everyMinute, (void*)&kParts[i]) != 0) {
      fprintf(stderr, "floor: cannot start a thread\n");
      return 1;
    }
  }
  for (;;) {
    struct timespec wake;
    sleepToMinute(&wake);
    readAll("/proc/stat");
    if (!threads) {
      for (size_t i = 0; i < sizeof kParts / sizeof kParts[0]; ++i) kParts[i].read();
      for (size_t i = 0; i < sizeof kParts / sizeof kParts[0]; ++i) kParts[i].write();
    }
    cpuSecondHalf(&wake);
  }
}
