#!/usr/bin/env bash
# Inspects a built Debian package without installing it: control fields,
# contents, maintainer scripts and the programs themselves. Run in a root of
# the release the package is for (scripts/package.sh does), where its
# programs can run. Installing it here would start the service against the
# machine's panel path; the booted-system test installs it, in a throw-away
# Debian under systemd.
# Usage: package_test.sh DEB
set -euo pipefail
deb="$(realpath "$1")"
work="$(mktemp -d /tmp/hrb-pkg-XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Computed from the programs, so each release names its own libraries
# (libcurl4 on Debian 12, libcurl4t64 on 13).
depends="$(dpkg-deb -f "$deb" Depends)"
for dep in 'libc6 \(>= 2\.3[6-9]|libc6 \(>= 2\.[4-9][0-9]' 'libsqlite3-0 ' 'libcurl4(t64)? ' 'libseccomp2 ' \
           'ca-certificates' 'systemd \|'; do
  grep -qE "(^|, )($dep)" <<<"$depends" || fail "Depends lacks /$dep/: $depends"
done
[ "$(dpkg-deb -f "$deb" Recommends)" = logrotate ] || fail "Recommends is not logrotate"
contents="$(dpkg-deb -c "$deb" | awk '{print $6}')"
unit="$(grep -xE '\./(usr/)?lib/systemd/system/hrb-agent\.service' <<<"$contents")" || fail "package lacks the unit"
for path in ./usr/sbin/hrb-agent ./usr/sbin/hrb-agent-upload ./usr/sbin/hrb-agent-report \
            ./usr/share/man/man8/hrb-agent.8.gz ./usr/share/man/man8/hrb-agent-upload.8.gz \
            ./usr/share/man/man8/hrb-agent-report.8.gz ./usr/share/doc/hrb-agent/copyright \
            ./usr/share/doc/hrb-agent/changelog.Debian.gz ./usr/lib/sysusers.d/hrb-agent.conf \
            ./etc/logrotate.d/hrb-agent; do
  grep -qx "$path" <<<"$contents" || fail "package lacks $path"
done
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/logrotate.d/hrb-agent ] || fail "conffiles: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$script missing"
  sh -n "$work/control/$script" || fail "$script does not parse"
done
grep -q 'systemd-sysusers.* hrb-agent.conf' "$work/control/postinst" || fail "postinst makes no system user"
grep -q 'deb-systemd-invoke $_dh_action' "$work/control/postinst" || fail "postinst starts no service"
grep -q 'rm -rf /var/log/hrb-agent' "$work/control/postrm" || fail "postrm keeps the log folder on purge"
! grep -q '#DEBHELPER#' "$work/control/postrm" || fail "postrm lacks debhelper's lines"

dpkg-deb -x "$deb" "$work/root"
"$work/root/usr/sbin/hrb-agent" --version -l /dev/null | grep -qx "version:  1.0.0" \
  || fail "packaged binary does not run"
"$work/root/usr/sbin/hrb-agent-report" --endpoint | grep -q '^https://' \
  || fail "packaged report program does not run"
grep -q copytruncate "$work/root/etc/logrotate.d/hrb-agent" || fail "logrotate lacks copytruncate"
echo "package ok: $(basename "$deb")"
