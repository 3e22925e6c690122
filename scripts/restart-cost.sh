#!/usr/bin/env bash
# What a restart after an error costs in minutes of rows. The agent runs as
# under its unit (Restart=always), with a sample panel at its fixed path on
# a tmpfs over /home in a private mount namespace, once for each restart
# delay given, side by side. SAMPLES times it is ended at a moment spread
# over the minute (every error ends the agent, and the service manager
# restarts it however it ended), started again after the delay, and the
# minute after the end is looked at: a minute without rows is lost.
#
#   scripts/restart-cost.sh [SAMPLES=12] [DELAY...=10 1]    (as root)
set -euo pipefail
cd "$(dirname "$0")/.."
top="$(pwd)"
samples="${1:-12}"
shift || true
delays=("$@")
[ "${#delays[@]}" -gt 0 ] || delays=(10 1)
[ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 1; }
[ -x build/hrb-agent ] || scripts/build.sh >/dev/null

one_delay() {  # runs inside a mount namespace of its own
  local delay="$1" db=/home/hrb/htdocs/app/data/db.sq3 lost=0 pid i at
  mount -t tmpfs hrb-restart /home
  mkdir -p "$(dirname "$db")"
  sqlite3 "$db" <"$top/panel/schema.sql"
  "$top/build/hrb-agent" -l /dev/null >/dev/null 2>&1 &
  pid=$!
  for ((i = 0; i < samples; i++)); do
    # Spread over the minute: the i-th of `samples` equal parts, at a random
    # point within it.
    at="$(python3 -c "import random; print(($i + random.random()) * 60 / $samples)")"
    python3 -c "import time; time.sleep(($at - time.time() % 60) % 60)"
    local ended next
    ended="$(date -u +%s.%N)"
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null || true
    sleep "$delay"
    "$top/build/hrb-agent" -l /dev/null >/dev/null 2>&1 &
    pid=$!
    next="$(date -u -d "@$(( ${ended%.*} / 60 * 60 + 60 ))" '+%Y-%m-%d %H:%M:00')"
    python3 -c "import time; time.sleep(max(0, ${ended%.*} // 60 * 60 + 66 - time.time()))"
    local rows
    rows="$(sqlite3 "$db" "SELECT count(*) FROM instance_memory WHERE created_at = '$next'")"
    [ "$rows" -gt 0 ] || lost=$((lost + 1))
    printf 'delay %2s s: ended at second %5.2f, minute %s: %s\n' "$delay" \
      "$(python3 -c "print(${ended} % 60)")" "$next" "$([ "$rows" -gt 0 ] && echo rows || echo LOST)"
  done
  kill -KILL "$pid"
  echo "delay $delay s: $lost of $samples minutes lost"
}
export -f one_delay
export top samples
for d in "${delays[@]}"; do
  unshare --mount --propagation private bash -c 'one_delay "$1"' _ "$d" &
done
wait
