#!/usr/bin/env bash
# Soak run (not part of CI): the real agent under faketime at high speed for
# a simulated week, restarted like a service manager would after any exit,
# in a private mount and network namespace with a sample panel database and
# a stand-in report endpoint on 127.0.0.1:443. Reports rows per table,
# restarts, reports received, and the resident set, PSS and private dirty
# memory over time, with their growth from the end of the first simulated
# day to the end of the run.
#
# Usage (as root): scripts/soak.sh [DAYS=7] [SPEED=600] [AGENT=build/hrb-agent]
# A week at 600 times speed takes about 17 minutes.
set -uo pipefail
cd "$(dirname "$0")/.."
top="$(pwd)"
days="${1:-7}"
speed="${2:-600}"
agent="$(realpath "${3:-build/hrb-agent}")"

if [ "${HRB_SOAK_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "soak.sh needs root" >&2; exit 1; }
  HRB_SOAK_INSIDE=1 exec unshare --mount --net --propagation private "$0" "$@"
fi

export TZ=UTC
ip link set lo up
lib="$(dpkg -L libfaketime | grep '/libfaketime.so.1$' | head -n 1)"
work="$(mktemp -d /tmp/hrb-soak-XXXXXX)"
trap 'kill $server 2>/dev/null; umount -R /home 2>/dev/null; rm -rf "$work"' EXIT
mount -t tmpfs -o size=256m hrb-soak /home
data=/home/hrb/htdocs/app/data
db="$data/db.sq3"
mkdir -p "$data"
sqlite3 "$db" < panel/schema.sql
sqlite3 "$db" "INSERT INTO site (created_at, domain_name, application) VALUES ('2024-05-06 10:15:00', 'shop.test', 'app-1');
               INSERT INTO user (created_at, user_name, first_name, last_name, email) VALUES ('2024-05-06 10:00:00', 'ann', 'Ann', 'Lee', 'ann@example.test');
               INSERT INTO config (key, value) VALUES ('cloud', 'c-01'), ('instance_uid', 'u-0001'), ('app_version', '2.0.0');"

# The endpoint's certificate must be valid over the whole simulated span.
p="$work/pki"
mkdir -p "$p"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$p/ca.key" -out "$p/ca.crt" -days 400 -subj /CN=soak-ca 2>/dev/null
openssl req "${ec[@]}" -keyout "$p/server.key" -out "$p/server.csr" -subj /CN=report.harborline.example 2>/dev/null
printf 'subjectAltName=DNS:report.harborline.example\n' >"$p/ext"
openssl x509 -req -in "$p/server.csr" -CA "$p/ca.crt" -CAkey "$p/ca.key" -CAcreateserial \
  -out "$p/server.crt" -days 400 -extfile "$p/ext" 2>/dev/null
echo "127.0.0.1 report.harborline.example" >"$p/hosts"
mount --bind "$p/hosts" /etc/hosts
mount --bind "$p/ca.crt" /etc/ssl/certs/ca-certificates.crt
python3 tests/tls_server.py --port 443 --log "$work/requests" --cert "$p/server.crt" \
  --key "$p/server.key" >/dev/null &
server=$!

start_fake="$(date -d "tomorrow 00:00:00" +%s)"
span=$((days * 86400))
t0="$(date +%s.%N)"
restarts=0
: >"$work/rss"
fake_now() { python3 -c "print(int($start_fake + ($(date +%s.%N) - $t0) * $speed))"; }

while [ "$(fake_now)" -lt $((start_fake + span)) ]; do
  at="$(date -u -d "@$(fake_now)" '+%Y-%m-%d %H:%M:%S')"
  LD_PRELOAD="$lib" FAKETIME="@$at x$speed" "$agent" -l "$work/agent.log" >>"$work/out" 2>>"$work/err" &
  pid=$!
  while kill -0 "$pid" 2>/dev/null && [ "$(fake_now)" -lt $((start_fake + span)) ]; do
    mem="$(awk '$1 == "Rss:" {r = $2} $1 == "Pss:" {p = $2} $1 == "Private_Dirty:" {d = $2}
                END {if (r) print r, p, d}' "/proc/$pid/smaps_rollup" 2>/dev/null)"
    [ -n "$mem" ] && echo "$(fake_now) $mem" >>"$work/rss"
    sleep 5
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"
    wait "$pid" 2>/dev/null
  else
    wait "$pid"
    echo "exit $? at $(date -u -d "@$(fake_now)" '+%F %T')" >>"$work/exits"
    restarts=$((restarts + 1))
  fi
done

echo "simulated: $days days at ${speed}x"
for table in instance_cpu instance_memory instance_load_average instance_disk_usage; do
  printf '%-24s %s rows\n' "$table" "$(sqlite3 "$db" "SELECT count(*) FROM $table")"
done
echo "expected per table:      $((days * 1440)) minutes (x3 load, x2 disk)"
echo "restarts: $restarts"
[ -f "$work/exits" ] && sed 's/^/  /' "$work/exits"
grep '^\[FATAL\]' "$work/out" | sort | uniq -c | sed 's/^/  /'
echo "reports received: $(grep -c '^POST / HTTP/1.1' "$work/requests" 2>/dev/null || echo 0)"
echo "integrity: $(sqlite3 "$db" 'PRAGMA integrity_check')"
awk 'NR == 1 {first = $2} {last = $2; if ($2 > max) max = $2}
     END {printf "resident set (KiB): start %d, end %d, max %d\n", first, last, max}' "$work/rss"
echo "over time (simulated time; RSS, PSS, private dirty in KiB):"
awk -v start="$start_fake" '{h = int(($1 - start) / 21600); if (!(h in seen)) {seen[h] = 1; printf "  +%3dh %6d %6d %6d\n", h * 6, $2, $3, $4}}' "$work/rss"
# Growth: the last hour of the first day against the last hour of the run,
# each the median of its samples, so that one sample taken during a run
# does not stand for the hour.
awk -v start="$start_fake" -v end=$((start_fake + span)) '
  function median(list, n,   i, j, t, a) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) {t = a[i]; a[i] = a[j]; a[j] = t}
    return a[int((n + 1) / 2)]
  }
  $1 >= start + 82800 && $1 < start + 86400 {for (k = 2; k <= 4; k++) first[k] = first[k] " " $k}
  $1 >= end - 3600 {for (k = 2; k <= 4; k++) last[k] = last[k] " " $k}
  END {
    if (!(2 in first) || !(2 in last)) exit
    printf "growth from the end of day 1 to the end (KiB): RSS %+d, PSS %+d, private dirty %+d\n",
      median(last[2]) - median(first[2]), median(last[3]) - median(first[3]), median(last[4]) - median(first[4])
  }' "$work/rss"
