#!/usr/bin/env bash
# Builds the Debian package from a build folder and inspects it: control
# fields, contents, maintainer scripts, and the unit through systemd-analyze.
# It never installs the package here: installing would start the service
# against this machine's panel path. The booted-system test installs it,
# in a throw-away Debian under systemd.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build="$(realpath "$1")"
work="$(mktemp -d /tmp/hrb-pkg-XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work" >/dev/null
deb="$(ls "$work"/hrb-agent_*_amd64.deb)"

depends="$(dpkg-deb -f "$deb" Depends)"
for dep in libsqlite3-0 libcurl4 ca-certificates; do
  grep -q "$dep" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
contents="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for path in ./usr/sbin/hrb-agent ./usr/sbin/hrb-agent-upload ./usr/sbin/hrb-agent-report \
            ./usr/share/man/man8/hrb-agent.8.gz ./usr/share/man/man8/hrb-agent-upload.8.gz \
            ./usr/share/man/man8/hrb-agent-report.8.gz ./usr/share/doc/hrb-agent/copyright \
            ./usr/share/doc/hrb-agent/changelog.gz \
            ./usr/lib/systemd/system/hrb-agent.service ./etc/logrotate.d/hrb-agent; do
  grep -qx "$path" <<<"$contents" || fail "package lacks $path"
done
# What a Debian reviewer runs first: no error and no warning.
if command -v lintian >/dev/null; then
  if ! report="$(lintian --fail-on error,warning "$deb" 2>&1)"; then
    echo "$report"
    fail "lintian reports errors or warnings"
  fi
elif [ "${CI:-}" = "true" ]; then
  fail "lintian is missing"
fi
dpkg-deb -e "$deb" "$work/control"
grep -qx /etc/logrotate.d/hrb-agent "$work/control/conffiles" || fail "logrotate file is no conffile"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$script missing"
  sh -n "$work/control/$script" || fail "$script does not parse"
done

dpkg-deb -x "$deb" "$work/root"
"$work/root/usr/sbin/hrb-agent" --version -l /dev/null | grep -qx "version:  1.0.0" \
  || fail "packaged binary does not run"
"$work/root/usr/sbin/hrb-agent-report" --endpoint | grep -q '^https://' \
  || fail "packaged report program does not run"
grep -q copytruncate "$work/root/etc/logrotate.d/hrb-agent" || fail "logrotate lacks copytruncate"
if command -v systemd-analyze >/dev/null; then
  # Verified in place of the installed path, which this machine may lack.
  sed "s|/usr/sbin/hrb-agent|$work/root/usr/sbin/hrb-agent|" \
    "$work/root/usr/lib/systemd/system/hrb-agent.service" > "$work/hrb-agent.service"
  systemd-analyze verify --man=no "$work/hrb-agent.service" || fail "systemd-analyze verify"
fi

echo "package ok"
