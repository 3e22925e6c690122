#!/usr/bin/env bash
# Fault injection against the real binary, as a whole process. Runs as root
# inside a private mount and network namespace (it re-executes itself under
# unshare), with a tmpfs over /home holding the panel database at the
# agent's fixed path, and faketime for the clock. Each case says what must
# hold and checks it. Prints one line per case and a summary; exits 77 where
# it cannot run (not root, no unshare).
#
# Usage: fault_suite.sh AGENT_BINARY [CASE...]
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"

if [ "${HRB_FAULT_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare --mount --net true 2>/dev/null; then
    echo "needs root and unshare"
    exit 77
  fi
  for tool in sqlite3 python3 openssl setpriv ip; do
    command -v "$tool" >/dev/null || { echo "needs $tool"; exit 77; }
  done
  HRB_FAULT_INSIDE=1 exec unshare --mount --net --propagation private "$0" "$@"
fi

built="$(realpath "$1")"
shift
[ -n "$(dpkg -L libfaketime 2>/dev/null | grep '/libfaketime.so.1$')" ] || { echo "needs libfaketime"; exit 77; }
only=("$@")
ip link set lo up

export TZ=UTC
today="$(date +%Y-%m-%d)"
# The report runs at 08:08: tomorrow's, when the test certificates (valid
# from now on, for two days) are valid.
tomorrow="$(date -d tomorrow +%Y-%m-%d)"
data=/home/hrb/htdocs/app/data
db="$data/db.sq3"
work="$(mktemp -d /tmp/hrb-fault-XXXXXX)"
trap 'umount -R /home /etc "$work/etc" 2>/dev/null; rm -rf "$work"' EXIT
# What the cases run is copied out of the clone first: the clone may live
# under /home, which each case covers with a tmpfs, or in a folder that the
# unprivileged user of one case cannot reach (root's home). The upload
# helper and the report program stay beside the agent, where it looks.
mkdir -m 0755 "$work/bin"
for program in hrb-agent hrb-agent-upload hrb-agent-report; do
  cp "$(dirname "$built")/$program" "$work/bin/"
done
cp "$work/bin/hrb-agent-upload" "$work/bin/hrb-agent-upload.real"
cp "$top/panel/schema.sql" "$top/tests/tls_server.py" "$top/tests/dns_server.py" "$work/"
agent="$work/bin/hrb-agent"
passed=0
failed=0
tried=()

note() { printf '  %s\n' "$*"; }
check() {  # check DESCRIPTION COMMAND...: one promise of the current case
  if "${@:2}"; then return 0; fi
  note "broken: $1"
  case_ok=0
}

fresh_home() {
  umount -R /home 2>/dev/null
  mount -t tmpfs -o size=64m,mode=0755 hrb-fault /home
}

fresh_panel() {
  fresh_home
  mkdir -p "$data"
  sqlite3 "$db" < "$work/schema.sql"
  sqlite3 "$db" "INSERT INTO site (created_at, domain_name, application) VALUES
                   ('2024-05-06 10:15:00', 'shop.test', 'app-1');
                 INSERT INTO user (created_at, user_name, first_name, last_name, email) VALUES
                   ('2024-05-06 10:00:00', 'ann', 'Ann', 'Lee & Co', 'ann@example.test'),
                   ('2024-05-07 09:30:00', 'zoe', 'Zoë',
                    'O' || char(34) || 'Brien <x>' || char(9) || char(92), 'z@example.test');
                 INSERT INTO config (key, value) VALUES ('cloud', 'c-01'),
                   ('instance_uid', 'u-0001'), ('app_version', '2.0.0');"
}

q() { sqlite3 "$db" "$1"; }

# The faketime library preloaded directly: the faketime wrapper would stand
# between the agent and its streams and signals.
faketime_lib="$(dpkg -L libfaketime 2>/dev/null | grep '/libfaketime.so.1$' | head -n 1)"
fake() {  # fake WHEN COMMAND...
  LD_PRELOAD="$faketime_lib" FAKETIME="$1" "${@:2}"
}

# run_agent SECONDS WHEN [agent args...]: runs the agent for at most
# SECONDS of real time; leaves status, out and err in $work.
run_agent() {
  local seconds="$1" when="$2"
  shift 2
  timeout -k 5 "$seconds" env LD_PRELOAD="$faketime_lib" FAKETIME="$when" "$agent" "$@" \
    >"$work/out" 2>"$work/err"
  echo $? >"$work/status"
}
# run_agent_until SECONDS WHEN CONDITION [agent args...]: as run_agent, but
# once CONDITION holds the agent has five more seconds (a fatal line may
# follow it) before it is stopped; status 124 when it had to be stopped.
run_agent_until() {
  local seconds="$1" when="$2" condition="$3"
  shift 3
  LD_PRELOAD="$faketime_lib" FAKETIME="$when" "$agent" "$@" >"$work/out" 2>"$work/err" &
  local pid=$! end=$((SECONDS + seconds))
  while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt "$end" ] && ! "$condition"; do sleep 0.2; done
  local linger=$((SECONDS + 5))
  while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt "$linger" ]; do sleep 0.2; done
  if kill -0 "$pid" 2>/dev/null; then
    kill -9 "$pid"
    wait "$pid" 2>/dev/null
    echo 124 >"$work/status"
  else
    wait "$pid"
    echo $? >"$work/status"
  fi
}
status() { cat "$work/status"; }
fatal_line() { grep '^\[FATAL\]' "$work/out" | tail -n 1; }
rows_of_minute() {  # the check rows stamped with one minute, as cpu/mem/load/disk counts
  q "SELECT (SELECT count(*) FROM instance_cpu WHERE created_at = '$1') || '/' ||
            (SELECT count(*) FROM instance_memory WHERE created_at = '$1') || '/' ||
            (SELECT count(*) FROM instance_load_average WHERE created_at = '$1') || '/' ||
            (SELECT count(*) FROM instance_disk_usage WHERE created_at = '$1')"
}
no_partial_rows() {
  [ "$(q "PRAGMA integrity_check")" = ok ] &&
    [ "$(q "SELECT count(*) FROM instance_cpu WHERE created_at IS NULL OR length(created_at) != 19
            UNION ALL SELECT count(*) FROM instance_memory WHERE created_at IS NULL OR value IS NULL
            UNION ALL SELECT count(*) FROM instance_load_average WHERE value IS NULL OR period NOT IN (1,5,15)
            UNION ALL SELECT count(*) FROM instance_disk_usage WHERE value IS NULL OR disk NOT IN ('/','/home')" |
         sort -u)" = 0 ]
}

# --- the cases --------------------------------------------------------------

case_locked() {
  # The panel holds the database locked across second 0 for 10 s: the first
  # statement that waits gives up after 5 s with "database is locked", the
  # process ends with status 1, and the rows of the minute before stay.
  fresh_panel
  run_agent 40 "@$today 12:00:55 x10" -l "$work/log" &
  local pid=$!
  sleep 2.5   # agent time about 12:01:20: the 12:01 rows are in
  python3 -c "
import sqlite3, time
c = sqlite3.connect('$db', isolation_level=None)
c.execute('BEGIN EXCLUSIVE')
time.sleep(12)
c.execute('ROLLBACK')"
  wait "$pid"
  check "status 1" [ "$(status)" = 1 ]
  # Five seconds of waiting after second 0. The agent's clock runs ten
  # times as fast: a wake two seconds late on a busy machine moves the line
  # twenty of its seconds on, and still fits; a much longer wait does not.
  check "fatal database is locked" grep -qE "^\[FATAL\]: $today 12:02:(0[4-9]|1[0-9]|2[0-4]) - database is locked$" "$work/out"
  check "earlier rows intact" [ "$(rows_of_minute "$today 12:01:00")" = 1/1/3/2 ]
  check "integrity" no_partial_rows
}

case_readonly() {
  # A database the agent's user may read but not write: every insert fails.
  fresh_panel
  chmod 0444 "$db"
  chmod 0711 "$work"
  mkdir -p "$work/nobody" && chown 65534:65534 "$work/nobody"
  timeout -k 5 20 setpriv --reuid=65534 --regid=65534 --clear-groups \
    env LD_PRELOAD="$faketime_lib" FAKETIME="@$today 12:00:58" "$agent" -l "$work/nobody/log" >"$work/out" 2>"$work/err"
  echo $? >"$work/status"
  check "status 1" [ "$(status)" = 1 ]
  check "readonly message" grep -q " - attempt to write a readonly database$" "$work/out"
  check "no rows" [ "$(q "SELECT count(*) FROM instance_memory")" = 0 ]
}

case_not_a_database() {
  fresh_home
  mkdir -p "$data"
  head -c 8192 /dev/urandom >"$db"
  run_agent 20 "@$today 12:00:58" -l "$work/log"
  check "status 1" [ "$(status)" = 1 ]
  check "message" grep -qx "\[FATAL\]: $today 12:01:0[01] - file is not a database" "$work/out"
}

case_folder_missing() {
  fresh_home
  run_agent 20 "@$today 12:00:58" -l "$work/log"
  check "status 1" [ "$(status)" = 1 ]
  check "message" grep -qx "\[FATAL\]: $today 12:01:0[01] - unable to open database file: no such file or directory" "$work/out"
}

case_file_missing() {
  # The agent never creates the panel's database.
  fresh_home
  mkdir -p "$data"
  run_agent 20 "@$today 12:00:58" -l "$work/log"
  check "status 1" [ "$(status)" = 1 ]
  check "message" grep -q " - unable to open database file: no such file or directory$" "$work/out"
  check "not created" [ ! -e "$db" ]
}

case_stdout_full() {
  # Standard output on a full device: each line fails there, is not written
  # to the log file either, and is reported on standard error; rows land.
  fresh_panel
  timeout -k 5 9 env LD_PRELOAD="$faketime_lib" FAKETIME="@$today 12:00:55 x10" \
    "$agent" -v -l "$work/log" >/dev/full 2>"$work/err"
  check "notices" [ "$(grep -cx 'Failed to write to log, write /dev/stdout: no space left on device' "$work/err")" -ge 5 ]
  check "log file untouched" [ ! -s "$work/log" ]
  check "rows landed" [ "$(rows_of_minute "$today 12:01:00")" = 1/1/3/2 ]
}

full_fifo() {  # full_fifo [nonblock]: $work/fifo, held open on fd 3 and filled to the brim
  rm -f "$work/fifo"
  mkfifo "$work/fifo"
  exec 3<>"$work/fifo"
  python3 -c "
import fcntl, os, sys
fcntl.fcntl(3, fcntl.F_SETFL, fcntl.fcntl(3, fcntl.F_GETFL) | os.O_NONBLOCK)
try:
    while True: os.write(3, b'z' * 4096)
except BlockingIOError:
    pass
if sys.argv[1] != 'nonblock':
    fcntl.fcntl(3, fcntl.F_SETFL, fcntl.fcntl(3, fcntl.F_GETFL) & ~os.O_NONBLOCK)" "${1:-block}"
}

case_stdout_blocked() {
  # Standard output a full pipe that nobody reads (a stalled journal): each
  # info line waits its limit, fails there and is reported on standard
  # error; all of the minute's rows land.
  fresh_panel
  full_fifo
  timeout -k 5 9 env LD_PRELOAD="$faketime_lib" FAKETIME="@$today 12:00:55 x10" \
    "$agent" -v -l "$work/log" >&3 2>"$work/err"
  exec 3>&-
  check "rows landed ($(rows_of_minute "$today 12:01:00"))" [ "$(rows_of_minute "$today 12:01:00")" = 1/1/3/2 ]
  check "no line got through" [ ! -s "$work/log" ]
  check "notices" grep -qx 'Failed to write to log, write /dev/stdout: resource temporarily unavailable' "$work/err"
}

case_stdout_blocked_fatal() {
  # The database missing and standard output a full pipe that nobody reads:
  # the fatal line cannot be written, yet the process ends with status 1
  # within a few seconds, so that a service manager can restart it.
  fresh_home
  full_fifo
  local started=$SECONDS
  timeout -k 5 30 env LD_PRELOAD="$faketime_lib" FAKETIME="@$today 12:00:58" \
    "$agent" -l "$work/log" >&3 2>"$work/err"
  echo $? >"$work/status"
  exec 3>&-
  check "status 1" [ "$(status)" = 1 ]
  check "ended in time ($((SECONDS - started)) s)" [ $((SECONDS - started)) -le 12 ]
  check "notice" grep -qx 'Failed to write to log, write /dev/stdout: resource temporarily unavailable' "$work/err"
}

case_stdout_nonblocking_drains() {
  # Standard output a non-blocking pipe, full at first, whose reader only
  # catches up a while later: no line is lost from either output.
  fresh_panel
  full_fifo nonblock
  timeout 20 python3 -c "
import os, sys, time
time.sleep(0.5)
fd = os.open(sys.argv[1], os.O_RDONLY)
got = b''
while got.count(b'\\n') < 5:
    got += os.read(fd, 65536)
open(sys.argv[2], 'wb').write(got.lstrip(b'z'))" "$work/fifo" "$work/out" &
  local reader=$!
  timeout -k 5 9 env LD_PRELOAD="$faketime_lib" FAKETIME="@$today 12:00:58" \
    "$agent" -v -l "$work/log" >&3 2>"$work/err"
  wait "$reader"
  exec 3>&-
  check "five lines out ($(grep -c '^\[INFO\]' "$work/out"))" [ "$(grep -c '^\[INFO\]' "$work/out")" -ge 5 ]
  check "the same lines in the log" [ "$(head -n 5 "$work/out")" = "$(head -n 5 "$work/log")" ]
  check "no notice" [ ! -s "$work/err" ]
}

case_logfile_full() {
  # The log file on a full file system: standard output still gets each
  # line, and standard error says why the file did not.
  fresh_panel
  mkdir -p "$work/full"
  mount -t tmpfs -o size=16k hrb-full "$work/full"
  : >"$work/full/agent.log"
  dd if=/dev/zero of="$work/full/filler" bs=4k count=16 2>/dev/null
  timeout -k 5 9 env LD_PRELOAD="$faketime_lib" FAKETIME="@$today 12:00:55 x10" \
    "$agent" -v -l "$work/full/agent.log" >"$work/out" 2>"$work/err"
  umount "$work/full"
  check "stdout lines" [ "$(grep -c '^\[INFO\]' "$work/out")" -ge 5 ]
  check "notices" grep -qx "Failed to write to log, write $work/full/agent.log: no space left on device" "$work/err"
}

case_broken_pipe() {
  # Standard output is a pipe whose reader has gone: the first line written
  # ends the process through SIGPIPE.
  fresh_panel
  set +o pipefail
  { fake "@$today 12:00:58" "$agent" -v -l "$work/log" 2>"$work/err"
    echo $? >"$work/status"; } | true
  set -o pipefail
  check "killed by SIGPIPE" [ "$(status)" = 141 ]
  check "no line in the log file" [ ! -s "$work/log" ]
}

case_kill9() {
  # kill -9 again and again around the inserts: the database stays sound and
  # holds no half-written row.
  fresh_panel
  # The three quick checks insert about 1.00 s after the start, the CPU check
  # about 2.00 s after it: the kills fall around both.
  local runs=24 i pids=()
  for ((i = 0; i < runs; i++)); do
    # Started as a simple command, not through fake(): the function would
    # run in a subshell, and $! would name the subshell, not the agent.
    LD_PRELOAD="$faketime_lib" FAKETIME="@$today 12:00:59" "$agent" -l "$work/log" \
      >/dev/null 2>&1 &
    local pid=$!
    sleep "$(python3 -c "import random; print(round(random.uniform(0.995, 1.03) + $i % 2, 3))")"
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    pids+=("$pid")
  done
  check "every killed agent is gone" bash -c 'for p; do ! kill -0 "$p" 2>/dev/null || exit 1; done' _ "${pids[@]}"
  note "runs: $runs, rows: $(q "SELECT count(*) FROM instance_load_average") load, $(q "SELECT count(*) FROM instance_cpu") cpu"
  check "integrity and whole rows" no_partial_rows
  check "some rows landed" [ "$(q "SELECT count(*) FROM instance_memory")" -ge 1 ]
}

case_second_agent() {
  # An agent started by hand beside the running one is refused at start,
  # before it inserts anything; the running one goes on alone, and once it
  # has gone, however it ended, the next one starts.
  fresh_panel
  LD_PRELOAD="$faketime_lib" FAKETIME="@$today 12:00:30" "$agent" -l "$work/log" >/dev/null 2>&1 &
  local first=$!
  sleep 1
  run_agent 20 "@$today 12:00:40" -v -l "$work/log2"
  check "refused with status 1" [ "$(status)" = 1 ]
  check "fatal line" grep -qxE "\[FATAL\]: $today 12:00:4[01] - another hrb-agent is already running on $db" "$work/out"
  check "the first goes on" kill -0 "$first"
  kill -9 "$first"
  wait "$first" 2>/dev/null
  LD_PRELOAD="$faketime_lib" FAKETIME="@$today 12:00:30" "$agent" -l "$work/log" >/dev/null 2>&1 &
  local next=$!
  sleep 1
  check "the next starts once the first is gone" kill -0 "$next"
  kill -9 "$next"
  wait "$next" 2>/dev/null
}

case_busy_panel() {
  # The panel writes continuously while the checks run: every check row and
  # every panel row lands, and the agent does not fail.
  fresh_panel
  run_agent 14 "@$today 12:00:55 x10" -l "$work/log" &
  local pid=$!
  local written
  written="$(python3 -c "
import sqlite3, time
c = sqlite3.connect('$db', isolation_level=None, timeout=30)
n, end = 0, time.time() + 13
while time.time() < end:
    c.execute('BEGIN IMMEDIATE')
    c.execute(\"INSERT INTO site (created_at, domain_name, application) VALUES ('2024-01-01', 'x.test', 'a')\")
    c.execute('COMMIT')
    n += 1
    time.sleep(0.005)
print(n)")"
  wait "$pid"
  check "no fatal line" [ -z "$(fatal_line)" ]
  check "12:01 rows" [ "$(rows_of_minute "$today 12:01:00")" = 1/1/3/2 ]
  check "12:02 rows ($(rows_of_minute "$today 12:02:00"))" [ "$(rows_of_minute "$today 12:02:00")" = 1/1/3/2 ]
  check "panel rows" [ "$(q "SELECT count(*) FROM site WHERE domain_name = 'x.test'")" = "$written" ]
  note "panel transactions: $written"
}

# The report endpoint, stood in for on 127.0.0.1:443 with a certificate
# authority that the namespace's trust store holds alone.
# --- a hostile panel -----------------------------------------------------------

# hostile_panel SQL: the panel's folder and database given to a
# site user, as the panel has them, and its WAL side files gone.
site=4242
hostile_panel() {
  fresh_panel
  q "PRAGMA journal_mode=WAL" >/dev/null
  sqlite3 "$db" <<<"$1"
  chown -R "$site:$site" /home/hrb
}
# Nothing of the panel's is anyone's but the site user's.
all_sites() { ! find /home/hrb ! -user "$site" | grep -q .; }

case_hostile_panel() {
  # The site user can put anything in the database. The agent acts as that
  # user: what SQLite runs for the file's schema reaches nothing the user
  # could not reach, and what SQLite refuses ends the agent as usual.
  chmod 0711 "$work"
  mkdir -p -m 0755 "$work/victim"
  sqlite3 "$work/victim/root.sq3" <"$work/schema.sql"
  chmod 0644 "$work/victim/root.sq3"
  local before
  before="$(sha256sum "$work/victim/root.sq3")"

  # Writes through a view, a trigger on its own table, and a schema some
  # thousand times the real one's size: all inside the file, all the user's
  # (the folder admits no other writer).
  local many
  many="$(python3 -c "print(''.join('CREATE TABLE pad%d (%s);' % (i, ', '.join('c%d TEXT' % j for j in range(60))) for i in range(3000)))")"
  hostile_panel "ALTER TABLE instance_cpu RENAME TO cpu_kept;
    CREATE VIEW instance_cpu AS SELECT * FROM cpu_kept;
    CREATE TRIGGER through INSTEAD OF INSERT ON instance_cpu BEGIN
      INSERT INTO cpu_kept (value, created_at) VALUES (new.value, new.created_at);
      INSERT INTO config (key, value) VALUES ('seen', new.created_at); END;
    CREATE TRIGGER again AFTER INSERT ON instance_load_average BEGIN
      INSERT INTO instance_load_average (value, period, created_at)
        SELECT new.value, new.period, new.created_at; END;
    $many"
  run_agent 20 "@$today 12:00:58" -l "$work/log" &
  local pid=$!
  for _ in $(seq 100); do [ "$(q "SELECT count(*) FROM instance_disk_usage")" = 2 ] && break; sleep 0.1; done
  sleep 1
  kill "$pid" 2>/dev/null
  wait "$pid"
  check "rows through the view" [ "$(q "SELECT count(*) FROM cpu_kept")/$(q "SELECT count(*) FROM config WHERE key = 'seen'")" = 1/1 ]
  check "memory and disk rows" [ "$(q "SELECT count(*) FROM instance_memory")/$(q "SELECT count(*) FROM instance_disk_usage")" = 1/2 ]
  check "nothing of the panel's is anyone else's" all_sites
  check "no fatal line" [ -z "$(fatal_line)" ]

  # A function whose only use is to reach outside: refused.
  hostile_panel "CREATE TRIGGER load AFTER INSERT ON instance_memory BEGIN
      SELECT load_extension('$work/victim/evil.so'); END;"
  run_agent 20 "@$today 12:00:58" -l "$work/log"
  check "refused: status 1" [ "$(status)" = 1 ]
  check "refused: the usual fatal line" grep -qx "\[FATAL\]: $today 12:01:0[01] - unsafe use of load_extension()" "$work/out"

  # The database swapped for a link to a database of root's, which the
  # site user may read but not write: never written.
  fresh_home
  mkdir -p "$data"
  ln -s "$work/victim/root.sq3" "$db"
  chown -R -h "$site:$site" /home/hrb
  run_agent 20 "@$today 12:00:58" -l "$work/log"
  check "root's file through a link: status 1" [ "$(status)" = 1 ]
  check "root's file through a link: read-only" grep -q " - attempt to write a readonly database$" "$work/out"
  check "root's file unchanged" [ "$(sha256sum "$work/victim/root.sq3")" = "$before" ]
  check "nothing made beside root's file" [ "$(ls "$work/victim")" = root.sq3 ]
  # hrb-agent-report, run by root, reads as the site user too: a file only
  # root may read stays unread.
  chmod 0600 "$work/victim/root.sq3"
  "$report_tool" >"$work/out" 2>"$work/err"
  check "the report tool reads as the site user: status 1" [ $? = 1 ]
  check "the report tool reads as the site user: refused" grep -q "unable to open database file" "$work/err"
}

make_pki() {
  [ -f "$work/pki/ca.crt" ] && return
  mkdir -p "$work/pki"
  local p="$work/pki"
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec[@]}" -keyout "$p/ca.key" -out "$p/ca.crt" -days 2 -subj /CN=fault-ca 2>/dev/null
  for host in report.harborline.example other.example; do
    openssl req "${ec[@]}" -keyout "$p/$host.key" -out "$p/$host.csr" -subj "/CN=$host" 2>/dev/null
    printf 'subjectAltName=DNS:%s\n' "$host" >"$p/$host.ext"
    openssl x509 -req -in "$p/$host.csr" -CA "$p/ca.crt" -CAkey "$p/ca.key" -CAcreateserial \
      -out "$p/$host.crt" -days 2 -extfile "$p/$host.ext" 2>/dev/null
  done
  openssl req -x509 "${ec[@]}" -keyout "$p/self.key" -out "$p/self.crt" -days 2 \
    -subj /CN=report.harborline.example -addext subjectAltName=DNS:report.harborline.example 2>/dev/null
  # A copy of /etc on a tmpfs, with the endpoint's name and the test
  # authority alone trusted: a minimal system may have no /etc/hosts to bind
  # over, and nothing may be created on the host.
  mkdir "$work/etc"
  mount -t tmpfs -o size=64m hrb-etc "$work/etc"
  cp -a /etc/. "$work/etc/"
  echo "127.0.0.1 report.harborline.example" >"$work/etc/hosts"
  mkdir -p "$work/etc/ssl/certs"
  rm -f "$work/etc/ssl/certs/ca-certificates.crt"
  cp "$p/ca.crt" "$work/etc/ssl/certs/ca-certificates.crt"
  mount --bind "$work/etc" /etc
}

# Waits (at most 10 s) until something listens on 127.0.0.1:PORT.
wait_for_port() {
  local i
  for ((i = 0; i < 200; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  note "nothing listens on port $1"
  return 1
}

# upload_case ROUTE CERT DATE: runs the agent over its 08:08 report
# against a server that answers / as ROUTE does.
upload_case() {
  local route="$1" cert="$2" date="$3"
  make_pki
  fresh_panel
  : >"$work/requests"
  python3 "$work/tls_server.py" --port 443 --route "$route" --log "$work/requests" \
    --cert "$work/pki/$cert.crt" --key "$work/pki/$cert.key" >/dev/null &
  local server=$!
  wait_for_port 443
  # The agent starts its helper with an empty environment; here a stand-in
  # puts the helper on the agent's faked clock, so that the helper's time
  # limit and the certificates' validity are judged on the same clock.
  cat >"$work/bin/hrb-agent-upload" <<WRAP
#!/bin/sh
exec /usr/bin/env LD_PRELOAD="$faketime_lib" FAKETIME="@$date 08:08:00 x10" "$work/bin/hrb-agent-upload.real" "\$@"
WRAP
  chmod 0755 "$work/bin/hrb-agent-upload"
  # Ten times faster: the second 08:08:00 lasts 100 ms, wide enough for a
  # late wake on a busy machine, and the random wait of up to 599 s takes at
  # most a minute. The run ends a few seconds after the first request came
  # in, or when the agent ends by itself.
  run_agent_until 90 "@$date 08:07:59 x10" request_arrived -l "$work/log"
  kill "$server" 2>/dev/null
  wait "$server" 2>/dev/null
}
request_arrived() { grep -q '^POST ' "$work/requests" 2>/dev/null; }
endpoint_failure() { grep -qE "^\[FATAL\]: .* - Post \"https://report.harborline.example/\": $1" "$work/out"; }

case_upload_resolver_silent() {
  # A resolver that never answers: the exchange's one time limit covers the
  # name lookup as well, and the helper ends when it runs out, with the
  # client's own text, not when the resolver gives up after 30 s.
  make_pki
  cp "$work/etc/hosts" "$work/hosts.saved"
  cp "$work/etc/resolv.conf" "$work/resolv.saved" 2>/dev/null || : >"$work/resolv.saved"
  echo "127.0.0.1 localhost" >"$work/etc/hosts"
  printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:1\n' >"$work/etc/resolv.conf"
  python3 -c "
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', 53))
print('listening', flush=True)
while True: s.recvfrom(4096)" >"$work/resolver" &
  local resolver=$!
  for _ in $(seq 100); do [ -s "$work/resolver" ] && break; sleep 0.05; done
  local started=$SECONDS
  printf 'payload=x' | timeout 60 "$work/bin/hrb-agent-upload.real" \
    https://report.harborline.example/ 3000 9 >"$work/out" 2>"$work/err"
  local took=$((SECONDS - started))
  kill "$resolver" 2>/dev/null
  wait "$resolver" 2>/dev/null
  cp "$work/hosts.saved" "$work/etc/hosts"
  cp "$work/resolv.saved" "$work/etc/resolv.conf"
  check "ended with the limit ($took s)" [ "$took" -le 8 ]
  check "time-limit cause" grep -qx 'Post "https://report.harborline.example/": client time limit exceeded while awaiting headers' "$work/out"
}

case_upload_resolver_answers() {
  # The endpoint's name from a resolver, as most servers find it, not from
  # /etc/hosts (the other cases): the confined helper asks for both address
  # families, tries ::1 (where nothing listens) and 127.0.0.1, and the
  # report gets through.
  make_pki
  cp "$work/etc/hosts" "$work/hosts.saved"
  cp "$work/etc/resolv.conf" "$work/resolv.saved" 2>/dev/null || : >"$work/resolv.saved"
  cp "$work/etc/nsswitch.conf" "$work/nsswitch.saved"
  echo "127.0.0.1 localhost" >"$work/etc/hosts"
  printf 'nameserver 127.0.0.1\n' >"$work/etc/resolv.conf"
  sed -i 's/^hosts:.*/hosts: files dns/' "$work/etc/nsswitch.conf"
  : >"$work/requests"
  python3 "$work/tls_server.py" --port 443 --route / --log "$work/requests" \
    --cert "$work/pki/report.harborline.example.crt" --key "$work/pki/report.harborline.example.key" >/dev/null &
  local server=$!
  python3 "$work/dns_server.py" --name report.harborline.example --log "$work/dns.log" >"$work/resolver" &
  local resolver=$!
  for _ in $(seq 100); do [ -s "$work/resolver" ] && break; sleep 0.05; done
  wait_for_port 443
  printf 'payload=x' | timeout 60 "$work/bin/hrb-agent-upload.real" \
    https://report.harborline.example/ 10000 9 >"$work/out" 2>"$work/err"
  kill "$resolver" "$server" 2>/dev/null
  wait "$resolver" "$server" 2>/dev/null
  cp "$work/hosts.saved" "$work/etc/hosts"
  cp "$work/resolv.saved" "$work/etc/resolv.conf"
  cp "$work/nsswitch.saved" "$work/etc/nsswitch.conf"
  check "the helper's verdict is ok" [ "$(cat "$work/out")" = "$(printf 'answered\nok')" ]
  check "the report arrived" grep -q '^payload=x' "$work/requests"
  check "it asked the resolver for IPv4 and IPv6 ($(sort -u "$work/dns.log" | tr '\n' ' '))" \
    [ "$(sort -u "$work/dns.log" | tr '\n' ' ')" = "report.harborline.example 1 report.harborline.example 28 " ]
}

case_upload_ok() {
  # A sound endpoint: the report arrives once, no line is logged.
  upload_case / report.harborline.example "$tomorrow"
  check "still running" [ "$(status)" = 124 ]
  check "no fatal line" [ -z "$(fatal_line)" ]
  check "report received" grep -q "payload=%7B%22server%22" "$work/requests"
  check "one report" [ "$(grep -c '^POST / HTTP/1.1' "$work/requests")" = 1 ]
}

case_upload_never_answers() {
  upload_case /slowheaders/600 report.harborline.example "$tomorrow"
  check "status 1" [ "$(status)" = 1 ]
  check "time limit" endpoint_failure "client time limit exceeded while awaiting headers"
}

case_upload_trickles() {
  upload_case /trickle/60 report.harborline.example "$tomorrow"
  check "run ends normally" [ -z "$(fatal_line)" ]
}

case_upload_redirects_forever() {
  upload_case /redirect/302/1000 report.harborline.example "$tomorrow"
  check "status 1" [ "$(status)" = 1 ]
  check "stopped" endpoint_failure "stopped after 10 redirects"
}

case_upload_downgrade() {
  upload_case /tohttp/307/80 report.harborline.example "$tomorrow"
  check "status 1" [ "$(status)" = 1 ]
  check "refused" endpoint_failure "redirect to non-https URL"
}

case_upload_long_location() {
  # The longest fatal lines quote a Location: 10 KB of it arrives whole, on
  # a line of its own, in the log file and on standard output alike.
  upload_case /longloc/10000 report.harborline.example "$tomorrow"
  check "status 1" [ "$(status)" = 1 ]
  check "refused" endpoint_failure "redirect to non-https URL \"http://127.0.0.1/a{10000}\" refused$"
  check "the log file's last line is the whole fatal line" [ "$(tail -n 1 "$work/log")" = "$(fatal_line)" ]
  check "one line each" [ "$(grep -c refused "$work/log")/$(grep -c refused "$work/out")" = 1/1 ]
}

case_upload_expired_certificate() {
  # Ten years on, the server's two-day certificate has long expired.
  upload_case / report.harborline.example "$(date -d '+10 years' +%Y-%m-%d)"
  check "status 1" [ "$(status)" = 1 ]
  check "certificate refused" endpoint_failure ".*certificate"
  check "nothing sent" [ ! -s "$work/requests" ]
}

case_upload_self_signed() {
  upload_case / self "$tomorrow"
  check "status 1" [ "$(status)" = 1 ]
  check "certificate refused" endpoint_failure ".*certificate"
  check "nothing sent" [ ! -s "$work/requests" ]
}

case_upload_wrong_host() {
  upload_case / other.example "$tomorrow"
  check "status 1" [ "$(status)" = 1 ]
  check "host refused" endpoint_failure ".*(certificate|match|name)"
  check "nothing sent" [ ! -s "$work/requests" ]
}

# --- hrb-agent-report: the daily report shown, not sent -----------------------

report_tool="$(dirname "$agent")/hrb-agent-report"
# The body of the first request the endpoint recorded, and that body decoded.
first_body() {
  python3 - "$work/requests" "$1" <<'PY'
import sys, urllib.parse
raw = open(sys.argv[1], "rb").read()
n, _, rest = raw.partition(b"\n")
body = rest[: int(n)].partition(b"\r\n\r\n")[2]
if sys.argv[2] == "decoded":
    body = urllib.parse.unquote_to_bytes(body.replace(b"+", b" ")[len(b"payload="):])
sys.stdout.buffer.write(body)
PY
}

case_report_tool_shows_what_is_sent() {
  # What the daily job posted, and what the tool prints on the same host and
  # panel, are the same bytes (the tool adds one line feed).
  upload_case / report.harborline.example "$tomorrow"
  check "report received" grep -q "payload=%7B%22server%22" "$work/requests"
  "$report_tool" >"$work/tool.json" 2>"$work/err"
  "$report_tool" --form >"$work/tool.form" 2>>"$work/err"
  first_body decoded >"$work/sent.json"
  first_body raw >"$work/sent.form"
  echo >>"$work/sent.json"
  echo >>"$work/sent.form"
  check "json is what was sent" cmp -s "$work/tool.json" "$work/sent.json"
  check "form is what was sent" cmp -s "$work/tool.form" "$work/sent.form"
  check "escaped names inside" grep -q 'O\\"Brien \\u003cx\\u003e\\t\\\\' "$work/tool.json"
  check "pretty is indented" [ "$("$report_tool" --pretty | sed -n 2p)" = '  "server": {' ]
  check "nothing on stderr" [ ! -s "$work/err" ]
}

case_report_tool_changes_nothing() {
  # Read-only: the panel's file keeps its bytes and time. In rollback-journal
  # mode no file appears beside it; in WAL mode only what SQLite needs to
  # read beside a writer: an empty log and the index, the owner's files,
  # which the panel's next connection removes.
  local mode before
  for mode in delete wal; do
    fresh_panel
    q "PRAGMA journal_mode=$mode" >/dev/null
    chown -R 4242:4242 "$data"
    touch -d '2024-01-01 00:00:00' "$db"
    before="$(sha256sum <"$db") $(stat -c %Y "$db")"
    "$report_tool" >/dev/null 2>"$work/err"
    echo $? >"$work/status"
    check "$mode: status 0" [ "$(status)" = 0 ]
    check "$mode: file unchanged" [ "$(sha256sum <"$db") $(stat -c %Y "$db")" = "$before" ]
    if [ "$mode" = delete ]; then
      check "$mode: nothing beside it" [ -z "$(ls "$data" | grep -v '^db.sq3$')" ]
    else
      check "$mode: only the index and an empty log, the owner's" \
        [ "$(cd "$data" && stat -c '%n %s %u:%g' db.sq3-*)" = "db.sq3-shm 32768 4242:4242
db.sq3-wal 0 4242:4242" ]
      setpriv --reuid=4242 --regid=4242 --clear-groups sqlite3 "$db" "SELECT count(*) FROM site" >/dev/null
      check "$mode: the owner's next connection removes them" [ -z "$(ls "$data" | grep -v '^db.sq3$')" ]
    fi
  done
}

case_report_tool_errors() {
  # One line on standard error naming the cause, as the job's fatal line
  # would, and status 1; a bad command line is status 2 with the usage.
  local expect
  fresh_home
  "$report_tool" >"$work/out" 2>"$work/err"
  check "missing database: status" [ $? = 1 ]
  check "missing database: text" [ "$(cat "$work/err")" = "unable to open database file: no such file or directory" ]
  check "missing database: not created" [ ! -e "$db" ]
  mkdir -p "$data"
  sqlite3 "$db" "CREATE TABLE config (key TEXT, value TEXT)"
  "$report_tool" >"$work/out" 2>"$work/err"
  check "missing table: status" [ $? = 1 ]
  check "missing table: text" [ "$(cat "$work/err")" = "no such table: site" ]
  fresh_panel
  q "INSERT INTO user (created_at, user_name) VALUES ('2024-05-06 10:00:00', 'bob')"
  "$report_tool" >"$work/out" 2>"$work/err"
  check "null text: status" [ $? = 1 ]
  expect='sql: Scan error on column index 2, name "first_name": converting NULL to string is unsupported'
  check "null text: text" [ "$(cat "$work/err")" = "$expect" ]
  check "errors: nothing on stdout" [ ! -s "$work/out" ]
  "$report_tool" --bogus >"$work/out" 2>"$work/err"
  check "bad command line: status" [ $? = 2 ]
  check "bad command line: usage" grep -q '^Usage: hrb-agent-report' "$work/err"
  "$report_tool" --form --pretty >/dev/null 2>&1
  check "two outputs: status" [ $? = 2 ]
  check "endpoint" [ "$("$report_tool" --endpoint)" = https://report.harborline.example/ ]
}

all=(locked readonly not_a_database folder_missing file_missing stdout_full stdout_blocked
     stdout_blocked_fatal stdout_nonblocking_drains logfile_full
     broken_pipe kill9 second_agent busy_panel hostile_panel upload_ok upload_never_answers upload_trickles upload_resolver_silent
     upload_resolver_answers
     upload_redirects_forever upload_downgrade upload_long_location upload_expired_certificate upload_self_signed
     upload_wrong_host report_tool_shows_what_is_sent report_tool_changes_nothing
     report_tool_errors)
[ ${#only[@]} -gt 0 ] && all=("${only[@]}")
for name in "${all[@]}"; do
  case_ok=1
  rm -f "$work/log" "$work/out" "$work/err" "$work/status"
  touch "$work/out" "$work/err"
  "case_$name"
  if [ "$case_ok" = 1 ]; then
    passed=$((passed + 1))
    echo "ok   $name"
  else
    failed=$((failed + 1))
    echo "FAIL $name"
    sed 's/^/    out: /' "$work/out" | tail -n 5
    sed 's/^/    err: /' "$work/err" | tail -n 5
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
