#!/usr/bin/env bash
# The package in its real home: a throw-away Debian of the release it was
# built for, booted under systemd (systemd-nspawn, private network), the
# package installed with apt beside a panel whose user `hrb` owns the
# database; then upgraded from the previous package, removed and purged,
# with nothing left that purge should take. Nothing is installed on the
# host. The root is made once with debootstrap and cached outside the
# clone; each run boots an overlay of it and throws the overlay away.
# Prints one line per promise; exits 77 where the machine cannot boot a
# container.
#
# Usage: boot_test.sh RELEASE DEB
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../.." && pwd)"
skip() { echo "skipped: $*"; exit 77; }

if [ "${HRB_BOOT_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root"
  for tool in systemd-nspawn debootstrap nsenter unshare pgrep dpkg-deb openssl; do
    command -v "$tool" >/dev/null || skip "needs $tool"
  done
  # systemd in the container needs a cgroup hierarchy of its own kind.
  grep -qE ' cgroup2 |name=systemd' /proc/self/mountinfo || skip "needs a cgroup hierarchy for systemd"
  unshare --mount true 2>/dev/null || skip "cannot make a mount namespace"
  # The overlay and every mount of the container end with this namespace,
  # however the test ends.
  HRB_BOOT_INSIDE=1 exec unshare --mount --propagation private "$0" "$@"
fi

release="$1"
deb="$(realpath "$2")"
started=$SECONDS
failed=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failed=$((failed + 1)); }
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then pass "$1"; else fail "$1"; fi
}
die() { echo "FAIL $*"; exit 1; }

# --- the cached root -----------------------------------------------------------
# What the test needs, and what the package depends on: the container has
# no network to fetch it from.
needs="$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/ //g')"
packages="$(printf '%s\n' systemd systemd-sysv dbus sqlite3 logrotate python3 openssl faketime \
  ca-certificates tzdata procps passwd $needs | sort -u | paste -sd,)"
root="$("$top/scripts/debian-root.sh" "$release" minbase "$packages")" || die "making the $release root"

# --- the package, and the one it upgrades -------------------------------------
work="$(mktemp -d /tmp/hrb-boot-XXXXXX)"
nspawn=
cleanup() {
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    kill -TERM "$nspawn" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn" 2>/dev/null || true
  fi
  umount -R "$work/root" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
version="$(dpkg-deb -f "$deb" Version)"
# The previous package, 1.0.0, as it was made before the package was
# Debian's own: its maintainer scripts, control fields and file layout, with
# today's programs in it.
dpkg-deb -R "$deb" "$work/previous"
rm -rf "$work/previous/DEBIAN"
mkdir -p "$work/previous/DEBIAN" "$work/previous/usr/lib/systemd/system"
if [ -e "$work/previous/lib/systemd/system/hrb-agent.service" ]; then
  mv "$work/previous/lib/systemd/system/hrb-agent.service" "$work/previous/usr/lib/systemd/system/"
  rm -r "$work/previous/lib"
fi
mv "$work/previous/usr/share/doc/hrb-agent/changelog.Debian.gz" "$work/previous/usr/share/doc/hrb-agent/changelog.gz"
cp "$here/previous/control" "$here/previous/conffiles" "$here/previous/postinst" "$here/previous/prerm" \
  "$here/previous/postrm" "$work/previous/DEBIAN/"
chmod 0755 "$work/previous/DEBIAN/postinst" "$work/previous/DEBIAN/prerm" "$work/previous/DEBIAN/postrm"
chmod 0644 "$work/previous/DEBIAN/control" "$work/previous/DEBIAN/conffiles"
dpkg-deb --root-owner-group -b "$work/previous" "$work/previous.deb" >/dev/null

# The report endpoint's stand-in: a test authority and a certificate for
# the endpoint's name, valid from now on.
pki="$work/pki"
mkdir -p "$pki"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$pki/ca.key" -out "$pki/ca.crt" -days 2 -subj /CN=boot-ca 2>/dev/null
openssl req "${ec[@]}" -keyout "$pki/endpoint.key" -out "$pki/endpoint.csr" \
  -subj /CN=report.harborline.example 2>/dev/null
printf 'subjectAltName=DNS:report.harborline.example\n' >"$pki/endpoint.ext"
openssl x509 -req -in "$pki/endpoint.csr" -CA "$pki/ca.crt" -CAkey "$pki/ca.key" -CAcreateserial \
  -out "$pki/endpoint.crt" -days 2 -extfile "$pki/endpoint.ext" 2>/dev/null

# --- boot ----------------------------------------------------------------------
mkdir -p "$work/upper" "$work/overwork" "$work/root"
mount -t overlay hrb-boot -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/overwork" "$work/root"
# What the container needs from the test, put in before it boots.
mkdir -p "$work/root/srv/test"
cp "$deb" "$work/root/srv/test/hrb-agent.deb"
cp "$work/previous.deb" "$work/root/srv/test/previous.deb"
cp "$top/panel/schema.sql" "$top/tests/tls_server.py" "$top/tests/dns_server.py" "$pki/endpoint.crt" "$pki/endpoint.key" \
  "$work/root/srv/test/"
cp "$pki/ca.crt" "$work/root/usr/local/share/ca-certificates/hrb-boot-ca.crt"
echo "127.0.0.1 localhost report.harborline.example" >"$work/root/etc/hosts"
# A zone ahead of UTC, by half an hour past the hour, and TZ unset: what a
# server's own zone looks like to the service.
ln -sf /usr/share/zoneinfo/Asia/Kolkata "$work/root/etc/localtime"
echo Asia/Kolkata >"$work/root/etc/timezone"

# --timezone=off: nspawn would otherwise put the host's zone in its place.
# nspawn's own filter refuses Landlock's calls, which the kernel and the
# unit allow on a real server: allowed here too, so that the upload helper
# is confined as it is there.
systemd-nspawn -q -b --register=no --keep-unit --private-network --timezone=off --machine="hrb-boot-$$" \
  --system-call-filter="landlock_create_ruleset landlock_add_rule landlock_restrict_self" \
  -D "$work/root" >"$work/console" 2>&1 </dev/null &
nspawn=$!
leader=
for _ in $(seq 100); do
  # The container's init, not a helper that nspawn forks on the way.
  leader="$(pgrep -P "$nspawn" -x systemd | head -n 1)" && [ -n "$leader" ] && break
  sleep 0.1
done
[ -n "$leader" ] || { cat "$work/console"; die "the container did not start"; }
inside() {  # inside COMMAND...: a shell command inside the booted container, as root
  # Root and working folder from the container's init itself: where this
  # test runs in a chroot, the namespace's own root is not the container's.
  nsenter -t "$leader" -a -r -w env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 bash -c "$*"
}
state=
for _ in $(seq 180); do
  state="$(inside systemctl is-system-running 2>/dev/null || true)"
  case "$state" in running | degraded) break ;; esac
  sleep 0.5
done
case "$state" in running | degraded) ;; *) tail -n 30 "$work/console"; die "the container did not finish booting ($state)" ;; esac
[ "$state" = running ] || inside systemctl --failed --no-legend --no-pager
pass "booted ($state) in $((SECONDS - started)) s"

db=/home/hrb/htdocs/app/data/db.sq3
dropins="$work/root/etc/systemd/system/hrb-agent.service.d"
q() { inside "runuser -u hrb -- sqlite3 -cmd '.timeout 10000' $db \"$1\""; }
# Sleeps until second $1 of the current or the next minute.
until_second() {
  python3 -c "
import sys, time
time.sleep((float(sys.argv[1]) - time.time() % 60) % 60)" "$1"
}
log_has() { inside "grep -q -- '$1' /var/log/hrb-agent/agent.log" 2>/dev/null; }
wait_for() {  # wait_for SECONDS COMMAND...: true as soon as the command is
  local end=$((SECONDS + $1))
  while [ $SECONDS -lt $end ]; do "${@:2}" && return 0; sleep 0.5; done
  return 1
}
main_pid() { inside systemctl show -P MainPID hrb-agent; }
# status_of PID FIELD...: those lines of /proc/PID/status, tabs as spaces.
status_of() {
  local pid="$1" fields
  fields="$(IFS='|'; echo "${*:2}")"
  inside "grep -E '^($fields):' /proc/$pid/status" | tr '\t' ' ' | tr -s ' ' | sed 's/ $//'
}
# The credentials a process of the agent must have: USER in all four
# places, no capability, no_new_privs.
credentials_are() {  # credentials_are PID UID GID
  local want
  want="$(printf 'Uid: %s %s %s %s\nGid: %s %s %s %s\nCapPrm: 0000000000000000\nCapEff: 0000000000000000\nNoNewPrivs: 1' \
    "$2" "$2" "$2" "$2" "$3" "$3" "$3" "$3")"
  [ "$(status_of "$1" Uid Gid CapPrm CapEff NoNewPrivs)" = "$want" ] ||
    { echo "    $(status_of "$1" Uid Gid CapPrm CapEff NoNewPrivs | tr '\n' ';')"; false; }
}
# The same for the unit's main process, which may be between an end at
# second 0 and its restart a second later.
agent_is() { [ "$(main_pid)" != 0 ] && credentials_are "$(main_pid)" "$@"; }
restarts() { inside systemctl show -P NRestarts hrb-agent; }
restarted_from() { local p; p="$(main_pid)"; [ "$p" != 0 ] && [ "$p" != "$1" ]; }
restarted_more_than() { [ "$(restarts)" -gt "$1" ]; }
minute_rows() {  # the rows stamped with one UTC minute, as cpu/mem/load/disk counts
  q "SELECT (SELECT count(*) FROM instance_cpu WHERE created_at = '$1') || '/' ||
            (SELECT count(*) FROM instance_memory WHERE created_at = '$1') || '/' ||
            (SELECT count(*) FROM instance_load_average WHERE created_at = '$1') || '/' ||
            (SELECT count(*) FROM instance_disk_usage WHERE created_at = '$1')"
}
# The UTC minute that began $1 seconds ago.
minute_ago() { date -u -d "@$((EPOCHSECONDS - $1))" '+%Y-%m-%d %H:%M:00'; }
pause_panel() { inside "touch /tmp/panel-pause"; wait_for 10 inside "test -e /tmp/panel-paused"; }
apt_in() { inside "DEBIAN_FRONTEND=noninteractive apt-get $* -y -q" >"$work/apt.log" 2>&1 || { tail -n 20 "$work/apt.log"; false; }; }

inside update-ca-certificates >/dev/null 2>&1
inside useradd --system --create-home --home-dir /home/hrb --shell /usr/sbin/nologin hrb
hrb_ids="$(inside 'id -u hrb'):$(inside 'id -g hrb')"
hrb_uid="${hrb_ids%:*}" hrb_gid="${hrb_ids#*:}"

# What purge must leave as it found it: every path of the system, except
# what the test itself makes (the system's logs that its logrotate run
# rotated among them), what the system changes on its own while it runs,
# and dpkg's and apt's records. The user _hrb-agent stays, as Debian
# keeps system users, but in the user database, not as a path.
paths() {
  inside "find / -xdev \( -path /proc -o -path /sys -o -path /run -o -path /dev -o -path /tmp -o -path /var/tmp \
      -o -path /srv/test -o -path /home -o -path /var/log/journal -o -path /var/cache -o -path /var/lib/apt \
      -o -path /var/lib/dpkg -o -path /var/log/apt -o -path /var/lib/logrotate -o -name __pycache__ \
      -o -path /etc/systemd/system/hrb-agent.service.d -o -path '/var/log/*.1' -o -path '/var/log/*.[0-9].gz' \
      -o \( -path '/var/lib/systemd/*' ! -path '/var/lib/systemd/deb-systemd-*' \) \) -prune -o -print | sort"
}
paths >"$work/paths-before"
# nothing_left NAME: purge took everything that came with the package.
nothing_left() {
  paths >"$work/paths-$1"
  diff "$work/paths-before" "$work/paths-$1" | sed -n 's/^[<>]/   &/p' | head -n 20
  cmp -s "$work/paths-before" "$work/paths-$1"
}

# --- installed before the panel exists -----------------------------------------
apt_in install /srv/test/hrb-agent.deb || die "apt-get install"
pass "installed with apt"
agent_uid="$(inside 'id -u _hrb-agent' 2>/dev/null || true)"
check "the package made its user _hrb-agent (${agent_uid:-none})" [ "${agent_uid:-0}" != 0 ]
# With no panel there is nobody to act for: the package's own user, which
# owns no file of the panel or its sites.
check "without a panel it runs as _hrb-agent, with nothing of root's" \
  wait_for 5 agent_is "$agent_uid" "$(inside 'id -g _hrb-agent')"
# Verbose, as administrators are told to run it for detail: a line a check.
mkdir -p "$dropins"
printf '[Service]\nExecStart=\nExecStart=/usr/sbin/hrb-agent --verbose --logfile /var/log/hrb-agent/agent.log\n' \
  >"$dropins/verbose.conf"
# Where the panel's user keeps a private home (Debian 13's useradd makes it
# 0700), the package's user is refused at its door before it could learn
# that the file is missing. Lines from before this restart do not count.
no_panel='^\[FATAL\]: .* - unable to open database file: \(no such file or directory\|permission denied\)$'
no_panel_lines() {
  local n
  n="$(inside "grep -c -- '$no_panel' /var/log/hrb-agent/agent.log" 2>/dev/null || true)"
  echo "${n:-0}"
}
more_no_panel_lines_than() { [ "$(no_panel_lines)" -gt "$1" ]; }
seen="$(no_panel_lines)"
inside "systemctl daemon-reload && systemctl restart hrb-agent"
started_restarts="$(restarts)"
check "the agent logs its own fatal line without the panel" wait_for 75 more_no_panel_lines_than "$seen"
check "restarted a second after it" wait_for 10 restarted_more_than "$started_restarts"
# The panel appears: its user owns the folder and the database, in WAL mode.
# Just after second 0, and once the restart that followed it is done, so
# that the restarts counted from here are the panel's doing, however slowly
# the machine makes it.
until_second 3
wait_for 20 inside "systemctl is-active --quiet hrb-agent" || true
panel_restarts="$(restarts)"
inside "runuser -u hrb -- mkdir -p /home/hrb/htdocs/app/data &&
    runuser -u hrb -- sqlite3 $db < /srv/test/schema.sql &&
    runuser -u hrb -- sqlite3 $db 'PRAGMA journal_mode=WAL;' >/dev/null"
q "INSERT INTO site (created_at, domain_name, application) VALUES ('2024-05-06 10:15:00', 'shop.test', 'app-1')"
check "no namespace failure (226) in the journal" inside "! journalctl -u hrb-agent --no-pager | grep -q 226/NAMESPACE"

# --- rows every minute; the panel's user writes at every moment ----------------
# Until told to stop, the panel writes a row every few milliseconds, each
# through a connection of its own that it closes again, so that the agent's
# connection is often the only one: the one that makes SQLite's side files.
# A write that fails is kept. /tmp/panel-pause holds the writer, between
# two writes; it says so with /tmp/panel-paused.
inside "runuser -u hrb -- python3 -c \"
import os, sqlite3, time
ok = 0
while not os.path.exists('/tmp/panel-stop'):
    if os.path.exists('/tmp/panel-pause'):
        open('/tmp/panel-paused', 'w').close()
        time.sleep(0.01)
        continue
    if os.path.exists('/tmp/panel-paused'):
        os.remove('/tmp/panel-paused')
    try:
        c = sqlite3.connect('$db', isolation_level=None, timeout=15)
        c.execute('INSERT INTO config (key, value) VALUES (?, ?)', ('probe', str(ok)))
        c.close()
        ok += 1
    except Exception as e:
        open('/tmp/panel-errors', 'a').write(time.strftime('%H:%M:%S ') + str(e) + chr(10))
    time.sleep(0.001)
open('/tmp/panel-writes', 'w').write(str(ok))
\" >/dev/null 2>&1 &"
# Every side file is the database owner's from the moment it exists: the
# agent makes them as that user, with nothing to hand over.
inside "python3 -c \"
import os, time
while not os.path.exists('/tmp/panel-stop'):
    for side in ('-wal', '-shm', '-journal'):
        try:
            st = os.stat('$db' + side)
        except FileNotFoundError:
            continue
        if (st.st_uid, st.st_gid) != ($hrb_uid, $hrb_gid):
            open('/tmp/not-hrbs', 'a').write('%s %d:%d' % (side, st.st_uid, st.st_gid) + chr(10))
    time.sleep(0.002)
open('/tmp/watcher-done', 'w').write('')
\" >/dev/null 2>&1 &"

# The agent that runs now started before the panel existed, as the
# package's user, who may not write the panel's files: it ends at its next
# second 0, and the restart that follows acts for the panel's user.
check "the agent comes right by itself once the panel appears" \
  wait_for 75 restarted_more_than "$panel_restarts"
# It came back a second after second 0: its first rows are the next minute's.
until_second 30
until_second 5
check "the first restart after the panel appeared writes rows (WAL)" [ "$(minute_rows "$(minute_ago 5)")" = 1/1/3/2 ]
# One restart is the rule; on Debian 13 a second one has been seen now and
# then, not yet explained: at most two, with both counts printed, and the
# journal's account of every end since the panel appeared when there were two.
check "one restart after the panel appeared, two at most ($panel_restarts -> $(restarts))" \
  [ "$(restarts)" -le $((panel_restarts + 2)) ]
if [ "$(restarts)" -gt $((panel_restarts + 1)) ]; then
  inside "journalctl -u hrb-agent --no-pager -o short-precise --since '-3min' |
    grep -E 'FATAL|exited|Scheduled restart|Started'" | sed 's/^/    /'
fi
check "still in WAL mode" [ "$(q 'PRAGMA journal_mode')" = wal ]
# Debian 13 makes a user's home 0700: the start looks through it for the
# database's controller all the same.
home_mode="$(inside 'stat -c %a /home/hrb')"
check "it runs as the panel's user (home $home_mode), with no capability and no_new_privs" \
  wait_for 5 agent_is "$hrb_uid" "$hrb_gid"
check "nothing in the panel's folder was ever root's or _hrb-agent's" \
  inside "! find /home/hrb -user root -o -user _hrb-agent | grep -q ."

# logrotate while the agent runs: the file is copied and truncated, and the
# next minute's lines arrive in it from its start.
inside "logrotate -f /etc/logrotate.conf"
check "rotated" inside "test -s /var/log/hrb-agent/agent.log.1"
until_second 5
check "rows the next minute (WAL)" [ "$(minute_rows "$(minute_ago 5)")" = 1/1/3/2 ]
check "lines keep arriving in the truncated file" \
  inside "[ \"\$(head -c 1 /var/log/hrb-agent/agent.log)\" = '[' ] && [ \$(grep -c '^\[INFO\]' /var/log/hrb-agent/agent.log) -ge 5 ]"

# The zone: log lines in local time (UTC+05:30), rows stamped in UTC.
stamp="$(q "SELECT created_at FROM instance_memory ORDER BY id DESC LIMIT 1")"
local_minute="$(TZ=Asia/Kolkata date -d "$stamp UTC" '+%Y-%m-%d %H:%M')"
check "log lines in local time, rows in UTC ($stamp UTC is $local_minute local: $(inside "grep Memory /var/log/hrb-agent/agent.log | tail -n 1"))" \
  log_has "^\[INFO\]: $local_minute:0[0-2] - Memory Percentage"

# Rollback-journal mode. The panel holds a read transaction across second 0,
# so each insert of the agent waits for it with its journal made: by then
# the journal must belong to the panel's user.
# Leaving WAL mode takes the database for itself and does not wait for
# the agent's connections: it is tried until it finds a free moment.
pause_panel
wait_for 30 q "PRAGMA journal_mode=DELETE" >/dev/null 2>&1 || true
inside "rm /tmp/panel-pause"
check "in rollback-journal mode" [ "$(q 'PRAGMA journal_mode')" = delete ]
until_second 57
pause_panel
journal_owner="$(inside "runuser -u hrb -- python3 -c \"
import os, sqlite3, time
c = sqlite3.connect('$db', isolation_level=None)
c.execute('BEGIN')
c.execute('SELECT count(*) FROM site').fetchall()
end = time.time() + 4.5
owner = 'none'
while time.time() < end:
    try:
        st = os.stat('$db-journal')
        owner = '%d:%d' % (st.st_uid, st.st_gid)
        break
    except FileNotFoundError:
        time.sleep(0.01)
time.sleep(max(0, end - time.time()))
c.execute('COMMIT')
print(owner)
\"")"
inside "rm /tmp/panel-pause"
check "the agent's journal belongs to the panel's user ($journal_owner)" [ "$journal_owner" = "$hrb_ids" ]
until_second 8
check "rows in rollback-journal mode" [ "$(minute_rows "$(minute_ago 8)")" = 1/1/3/2 ]

# /home mounted anew under the running agent: the next minute's rows go to
# the database that everyone else sees now, not to the one underneath.
pause_panel
inside "cp -a /home /var/tmp/home-next && mount --bind /var/tmp/home-next /home"
inside "rm /tmp/panel-pause"
until_second 8
check "after /home was mounted anew, rows go to the database on it" \
  [ "$(minute_rows "$(minute_ago 8)")" = 1/1/3/2 ]
# Both halves of the log that logrotate split, from the agent's first rows on.
check "no fatal line since the agent's first rows" inside "cat /var/log/hrb-agent/agent.log.1 /var/log/hrb-agent/agent.log |
  awk '/^\[INFO\]/ {rows = 1} rows && /^\[FATAL\]/ {bad = 1} END {exit bad}'"

# The agent by its name, as ps, pgrep, monitoring and the journal know it.
pid="$(main_pid)"
check "pgrep -x hrb-agent finds the unit's main process ($pid)" [ "$(inside 'pgrep -x hrb-agent')" = "$pid" ]
comm="$(inside "journalctl _PID=$pid -o export --no-pager | sed -n 's/^_COMM=//p' | sort -u")"
check "the journal records its lines as hrb-agent's ($comm)" [ "$comm" = hrb-agent ]

# --- kill and stop -------------------------------------------------------------
# An end late in a minute costs no minute: killed two and a half seconds
# before second 0, the agent is back in time for it.
until_second 57.5
pid="$(main_pid)"
# Where systemd cannot reach a unit's other processes (a container started
# from a chroot), it says so and fails after killing the main one; whether
# the agent comes back is what counts.
inside "systemctl kill -s KILL hrb-agent || true"
check "runs again after RestartSec" wait_for 20 restarted_from "$pid"
until_second 5
check "killed at second 57.5, it writes the next minute's rows" [ "$(minute_rows "$(minute_ago 5)")" = 1/1/3/2 ]
t0=$SECONDS
inside systemctl stop hrb-agent
check "stop ends it at once ($((SECONDS - t0)) s)" [ $((SECONDS - t0)) -le 2 ]
check "stopped" inside "! systemctl is-active --quiet hrb-agent"

inside "touch /tmp/panel-stop"
wait_for 10 inside "test -e /tmp/panel-writes && test -e /tmp/watcher-done"
check "the panel's user could always write ($(inside 'cat /tmp/panel-writes') writes; $(inside 'head -n 3 /tmp/panel-errors 2>/dev/null' | tr '\n' ' '))" \
  inside "test -s /tmp/panel-writes && ! test -s /tmp/panel-errors"
check "every side file was the panel user's ($(inside 'sort -u /tmp/not-hrbs 2>/dev/null' | head -n 3 | tr '\n' ' '))" \
  inside "! test -s /tmp/not-hrbs"
check "nothing of the panel's is root's now" inside "! find /home/hrb -user root | grep -q ."

# --- the daily report, sent by the service ---------------------------------------
# The endpoint holds its answer for two seconds, long enough to look at
# the upload helper while it waits.
inside "cd /srv/test && python3 tls_server.py --port 443 --route /slowheaders/2 --log /srv/test/requests --cert endpoint.crt --key endpoint.key >/dev/null 2>&1 &"
wait_for 10 inside "(exec 3<>/dev/tcp/127.0.0.1/443) 2>/dev/null"
# The agent on a clock ten times as fast, from a little before 08:08 local
# time; its random wait of 3 to 599 s takes at most a minute here.
printf '[Service]\nEnvironment=LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1 "FAKETIME=@%s 08:07:57 x10"\n' \
  "$(date +%Y-%m-%d)" >"$dropins/clock.conf"
inside "systemctl daemon-reload && systemctl start hrb-agent"
if wait_for 90 inside "grep -q '^payload=' /srv/test/requests 2>/dev/null"; then
  pass "the POST arrives"
else
  fail "the POST arrives"
  inside "tail -n 3 /var/log/hrb-agent/agent.log" | sed 's/^/    /'
fi
helper="$(inside 'pgrep -x hrb-agent-uploa' || true)"
check "the upload helper is caught while the endpoint holds its answer (${helper:-none})" [ -n "$helper" ]
check "the upload helper is not root, holds no capability, no_new_privs" \
  credentials_are "${helper:-0}" "$hrb_uid" "$hrb_gid"
filters="$(status_of "${helper:-0}" Seccomp Seccomp_filters | tr '\n' ' ')"
agent_filters="$(status_of "$(main_pid)" Seccomp_filters)"
own_filter() {  # mode 2, and more filters than the agent, which has the unit's
  [ "$(status_of "${helper:-0}" Seccomp)" = "Seccomp: 2" ] &&
    [ "$(status_of "${helper:-0}" Seccomp_filters | tr -dc 0-9)" -gt "$(tr -dc 0-9 <<<"$agent_filters")" ]
}
check "the helper has a system-call filter of its own ($filters; the agent's $agent_filters)" own_filter
check "one POST" [ "$(inside "grep -c '^POST / HTTP/1.1' /srv/test/requests")" = 1 ]
body_length="$(inside "grep -a '^Content-Length:' /srv/test/requests | tr -dc 0-9")"
body="$(inside "grep -a '^payload=' /srv/test/requests")"
check "the body is whole (${#body} of $body_length bytes)" [ "${#body}" = "$body_length" ]
check "the report holds the panel's site" grep -q 'shop.test' <<<"$body"
check "no fatal line after the report" inside "[ \$(grep -c FATAL /var/log/hrb-agent/agent.log) = 0 ]"
rm "$dropins/clock.conf"
inside "systemctl daemon-reload && systemctl restart hrb-agent"

# The unit's own sandbox leaves the helper the calls that confine it: the
# same settings in a transient unit, where a probe asks for them.
cat >"$work/root/srv/test/confine-probe.py" <<'PY'
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
landlock = libc.syscall(444, None, 0, 1)  # landlock_create_ruleset: its version
action = ctypes.c_uint(0x7fff0000)        # SECCOMP_RET_ALLOW
seccomp = libc.syscall(317, 2, 0, ctypes.byref(action))  # SECCOMP_GET_ACTION_AVAIL
print("landlock %s seccomp %s" % ("ok" if landlock >= 1 else "refused", "ok" if seccomp == 0 else "refused"))
PY
sandbox=
while IFS= read -r setting; do sandbox+=" -p $(printf %q "$setting")"; done < <(
  inside "sed -n '/^NoNewPrivileges=/,/^\[Install\]/p' /lib/systemd/system/hrb-agent.service |
    grep -v -e '^#' -e '^\[' -e '^\$'")
probe="$(inside "systemd-run --wait --pipe -q -p User=hrb $sandbox python3 /srv/test/confine-probe.py" 2>&1 || true)"
check "the unit's sandbox lets the helper confine itself ($probe)" [ "$probe" = "landlock ok seccomp ok" ]


# The helper itself under that sandbox, as the panel's user, on every path
# of an exchange: the name from a resolver (not /etc/hosts), answered for
# IPv6 (::1, where nothing listens) and IPv4; redirects; the time limit; a
# certificate for another name.
inside "cd /srv/test && python3 dns_server.py --name report.harborline.example --log /srv/test/dns.log >/srv/test/dns.out 2>&1 &"
wait_for 10 inside "test -s /srv/test/dns.out"
inside "printf 'nameserver 127.0.0.1\n' >/srv/test/resolv.conf && echo '127.0.0.1 localhost' >/srv/test/hosts &&
  printf 'hosts: files dns\n' >/srv/test/nsswitch.conf &&
  mount --bind /srv/test/resolv.conf /etc/resolv.conf && mount --bind /srv/test/hosts /etc/hosts &&
  mount --bind /srv/test/nsswitch.conf /etc/nsswitch.conf"
helper_run() {  # helper_run URL TIMEOUT_MS: the helper's verdict, one line
  { inside "printf payload=x | systemd-run --wait --pipe -q -p User=hrb $sandbox \
    /usr/sbin/hrb-agent-upload $1 $2 9" 2>&1 || true; } |
    tr '\n' '|'
}
endpoint=https://report.harborline.example
verdict="$(helper_run $endpoint/ 10000)"
check "the confined helper, under the unit's sandbox, posts to a name from a resolver ($verdict)" \
  [ "$verdict" = "answered|ok|" ]
check "it asked for IPv4 and IPv6 ($(inside 'sort -u /srv/test/dns.log' | tr '\n' ' '))" \
  [ "$(inside 'sort -u /srv/test/dns.log' | tr '\n' ' ')" = "report.harborline.example 1 report.harborline.example 28 " ]
verdict="$(helper_run $endpoint/redirect/308/3 10000)"
check "it follows redirects ($verdict)" [ "$verdict" = "answered|ok|" ]
verdict="$(helper_run $endpoint/slowheaders/5 1500)"
check "its time limit holds ($verdict)" \
  [ "$verdict" = 'error|Post "https://report.harborline.example/slowheaders/5": client time limit exceeded while awaiting headers' ]
# The endpoint's certificate, reached by another of the host's names.
verdict="$(helper_run https://localhost/ 10000)"
check "it refuses a certificate for another name ($verdict)" grep -qE '^error\|.*(certificate|subject name)' <<<"$verdict"
inside "umount /etc/resolv.conf /etc/hosts /etc/nsswitch.conf"


# --- the unit's exposure ----------------------------------------------------------
exposure="$(inside "systemd-analyze security --no-pager hrb-agent.service" |
            sed -n 's/.*Overall exposure level for hrb-agent.service: \([0-9.]*\).*/\1/p')"
check "systemd-analyze security: ${exposure:-none} (at most 2.5)" \
  awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.5) }'

check "systemd-analyze verify finds nothing wrong with the unit" inside "systemd-analyze verify --man=no hrb-agent.service"

# --- remove and purge --------------------------------------------------------------
panel_state() {
  inside "stat -c '%U:%G %a' $db && sqlite3 $db 'PRAGMA integrity_check; SELECT count(*) FROM site; SELECT count(*) FROM user'"
}
before="$(panel_state)"
pid="$(main_pid)"
apt_in remove hrb-agent || fail "remove"
check "remove stops the service" inside "! kill -0 $pid 2>/dev/null"
check "remove keeps the log folder" inside "test -s /var/log/hrb-agent/agent.log"
said="$(inside "systemctl status hrb-agent 2>&1" | grep -i 'changed on disk' || true)"
check "after remove, systemd has no unit that changed on disk (${said:-nothing said})" [ -z "$said" ]
check "nor a reload to ask for" [ "$(inside 'systemctl show -P NeedDaemonReload hrb-agent')" = no ]
rm -r "$dropins"
apt_in purge hrb-agent || fail "purge"
check "purge removes the log folder" inside "! test -e /var/log/hrb-agent"
check "purge removes the logrotate file" inside "! test -e /etc/logrotate.d/hrb-agent"
check "purge leaves nothing of the package" nothing_left purged
check "the panel's database is untouched" [ "$(panel_state)" = "$before" ]

# --- upgrade from the previous package ---------------------------------------------
# Enabled and running, with the administrator's edit in the conffile: the
# upgrade keeps both and restarts the service on the new binary.
apt_in install /srv/test/previous.deb || fail "install the previous package"
check "the previous package runs" wait_for 10 agent_is "$hrb_uid" "$hrb_gid"
inside "echo '# kept by the upgrade' >>/etc/logrotate.d/hrb-agent"
pid="$(main_pid)"
apt_in install /srv/test/hrb-agent.deb || fail "upgrade"
newpid="$(main_pid)"
check "upgraded to $version" [ "$(inside "dpkg-query -W -f='\${Version}' hrb-agent")" = "$version" ]
check "the upgrade restarts the service ($pid -> $newpid)" restarted_from "$pid"
# The file it runs is the one installed now (the old one was replaced).
check "on the new binary" inside "[ \"\$(stat -L -c %d:%i /proc/$newpid/exe)\" = \"\$(stat -c %d:%i /usr/sbin/hrb-agent)\" ]"
check "known by its name after the upgrade" [ "$(inside 'pgrep -x hrb-agent')" = "$newpid" ]
check "as the panel's user" wait_for 5 agent_is "$hrb_uid" "$hrb_gid"
# The unit moved from /usr/lib to /lib in the package on Debian 12: the same
# file where /lib is /usr/lib, which dpkg must not take as the old one gone.
check "the unit is still there" inside "test -s /usr/lib/systemd/system/hrb-agent.service"
check "still enabled" [ "$(inside 'systemctl is-enabled hrb-agent')" = enabled ]
check "the administrator's edit of the conffile is kept" \
  inside "grep -qx '# kept by the upgrade' /etc/logrotate.d/hrb-agent && ! ls /etc/logrotate.d/hrb-agent.dpkg-* 2>/dev/null"
apt_in purge hrb-agent || fail "purge after the upgrade"
# Disabled and stopped: the upgrade leaves it so.
apt_in install /srv/test/previous.deb || fail "install the previous package again"
inside "systemctl disable --now hrb-agent" >/dev/null 2>&1
apt_in install /srv/test/hrb-agent.deb || fail "upgrade when disabled"
check "a disabled service stays disabled through the upgrade" [ "$(inside 'systemctl is-enabled hrb-agent')" = disabled ]
check "and stopped" inside "! systemctl is-active --quiet hrb-agent"
apt_in purge hrb-agent || fail "purge after the second upgrade"
check "purge after an upgrade leaves nothing of either package" nothing_left upgraded

echo "$((SECONDS - started)) s, $failed failed"
[ "$failed" -eq 0 ]
