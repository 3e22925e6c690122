#!/usr/bin/env bash
# Shows the agent doing its real job on a machine without the panel, and
# without touching the host: as root, in a private mount namespace, a tmpfs
# is mounted over /home, a sample panel database is made at the agent's
# fixed path, and the real binary runs under faketime (ten times faster,
# starting just before a minute) for about two simulated minutes. Then the
# rows that landed are printed. Everything vanishes with the namespace.
#
# Usage: scripts/demo.sh [path/to/hrb-agent]
# Without an argument it first installs what is missing and builds.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh needs root (it makes a private mount namespace)" >&2
  exit 1
fi
if [ $# -eq 0 ]; then
  scripts/install-deps.sh
  scripts/build.sh -DBUILD_TESTING=OFF
fi
agent="$(realpath "${1:-${BUILD_DIR:-build}/hrb-agent}")"
schema="$(realpath panel/schema.sql)"
work="$(mktemp -d "${TMPDIR:-/tmp}/hrb-demo-XXXXXX")"
trap 'rm -rf "$work"' EXIT

cat > "$work/inside.sh" <<'INSIDE'
set -euo pipefail
agent="$1" schema="$2" work="$3"
mount -t tmpfs -o size=64m hrb-demo /home
data=/home/hrb/htdocs/app/data
mkdir -p "$data"
sqlite3 "$data/db.sq3" < "$schema"
sqlite3 "$data/db.sq3" <<'SQL'
INSERT INTO site (created_at, domain_name, application) VALUES
  ('2024-05-06 10:15:00', 'shop.test', 'woocommerce'), ('2024-06-01 09:00:00', 'blog.test', 'wordpress');
INSERT INTO user (created_at, user_name, first_name, last_name, email) VALUES
  ('2024-05-06 10:00:00', 'ann', 'Ann', 'Lee', 'ann@example.test');
INSERT INTO config (key, value) VALUES ('cloud', 'demo'), ('instance_uid', 'u-demo'), ('app_version', '2.0.0');
SQL
# 12:00:55 local time, ten simulated seconds per real second: the checks
# run at 12:01:00 and 12:02:00 within about 13 real seconds.
# The faketime library is preloaded directly: the faketime wrapper, stopped
# by the time limit, would leave its shared-memory names behind.
lib="$(dpkg -L libfaketime | grep '/libfaketime.so.1$' | head -n 1)"
set +e
timeout --signal=TERM 14 env LD_PRELOAD="$lib" FAKETIME="@$(date +%Y-%m-%d) 12:00:55 x10" \
  "$agent" --verbose --logfile "$work/agent.log"
status=$?
set -e
if [ "$status" -ne 124 ]; then
  echo "the agent ended early with status $status" >&2
  exit 1
fi
echo
for table in instance_cpu instance_memory instance_load_average instance_disk_usage; do
  echo "== $table"
  sqlite3 -header -column "$data/db.sq3" "SELECT * FROM $table"
done
INSIDE

unshare --mount --propagation private bash "$work/inside.sh" "$agent" "$schema" "$work"
