#!/usr/bin/env bash
# Builds the Debian source and binary packages for one release (bookworm or
# trixie) as Debian's build daemons do: in a clean root of that release,
# with the build dependencies that debian/control names and nothing else,
# by a user without privileges. Then that release's lintian checks the .deb
# and the .dsc and must report no error and no warning, and
# tests/package_test.sh inspects the package. The root is cached
# outside the clone; each build runs in a throw-away overlay of it, so the
# host gets nothing installed.
#
# Usage (as root): scripts/package.sh RELEASE [OUTDIR]     (default dist/RELEASE of the project)
# The reproducibility check varies the build with BUILD_PARENT (the folder
# the sources are unpacked in, default /build), BUILD_UMASK (default 0022)
# and BUILD_TZ (default UTC).
set -euo pipefail
release="${1:?usage: package.sh RELEASE [OUTDIR]}"
out="$(realpath -m "${2:-$(dirname "$0")/../dist/$release}")"
cd "$(dirname "$0")/.."
top="$(pwd)"
parent="${BUILD_PARENT:-/build}"
[ "$(id -u)" -eq 0 ] || { echo "package.sh needs root (it mounts a throw-away root)" >&2; exit 1; }

if [ "${HRB_PACKAGE_INSIDE:-}" != 1 ]; then
  # useradd (passwd) is not in every release's buildd set: Debian 13's
  # debootstrap leaves it out.
  root="$(scripts/debian-root.sh "$release" buildd lintian,ca-certificates,passwd)"
  mkdir -p "$out"
  # Every mount ends with this namespace, however the build ends.
  HRB_PACKAGE_INSIDE=1 HRB_ROOT="$root" HRB_OUT="$out" \
    exec unshare --mount --propagation private "$top/scripts/package.sh" "$@"
fi

source_name="$(sed -n '1s/^\([^ ]*\) .*/\1/p' debian/changelog)"
version="$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' debian/changelog)"
upstream="${version%-*}"
# Every date in the packages is the changelog's latest: no file says when
# it was built.
epoch="$(date -d "$(sed -n 's/^ -- .*>  //p' debian/changelog | head -n 1)" +%s)"

work="$(mktemp -d /tmp/hrb-package-XXXXXX)"
trap 'umount -R "$work/root" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/upper" "$work/overwork" "$work/root"
mount -t overlay hrb-package -o "lowerdir=$HRB_ROOT,upperdir=$work/upper,workdir=$work/overwork" "$work/root"
mount -t proc proc "$work/root/proc"
mount --rbind /dev "$work/root/dev"
cp -L /etc/resolv.conf "$work/root/etc/resolv.conf" 2>/dev/null || true

# The upstream tarball: the project's files without the packaging, the
# clone's own state and anything a build left, in a fixed order with fixed
# owners, modes and dates, so that the same commit gives the same tarball.
build="$work/root$parent"
mkdir -p "$build"
tar -C "$top" --exclude=./.git --exclude=./debian --exclude='./build*' --exclude=./dist \
  --exclude=./fuzz-artifacts --exclude='./obj-*' \
  --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner --mode=go-w \
  --pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime \
  --transform="s,^\.,$source_name-$upstream," -cf - . | gzip -9n >"$build/${source_name}_$upstream.orig.tar.gz"
tar -C "$build" -xzf "$build/${source_name}_$upstream.orig.tar.gz"
cp -r debian "$build/$source_name-$upstream/"

inside() { chroot "$work/root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 bash -c "$*"; }
log="$HRB_OUT/build.log"
echo "building $source_name $version for $release in $parent" >&2
inside "set -e
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get build-dep -y -qq --no-install-recommends $parent/$source_name-$upstream
  id builder >/dev/null 2>&1 || useradd --create-home builder
  chown -R builder: $parent" >"$log" 2>&1 || { tail -n 30 "$log" >&2; echo "installing the build dependencies failed" >&2; exit 1; }
inside "cd $parent/$source_name-$upstream &&
  runuser -u builder -- env TZ='${BUILD_TZ:-UTC}' sh -c 'umask ${BUILD_UMASK:-0022} && dpkg-buildpackage -us -uc -j$(nproc)'" \
  >>"$log" 2>&1 || { tail -n 30 "$log" >&2; echo "dpkg-buildpackage failed" >&2; exit 1; }

rm -f "$HRB_OUT"/*.deb "$HRB_OUT"/*.dsc
for f in "$build"/*.deb "$build"/*.dsc "$build"/*.tar.* "$build"/*.buildinfo "$build"/*.changes; do
  cp "$f" "$HRB_OUT/"
done
# The release's own lintian, on the binary and the source package.
if ! inside "cd $parent && runuser -u builder -- lintian --fail-on error,warning ${source_name}_${version}_*.deb ${source_name}_$version.dsc" \
    >"$HRB_OUT/lintian.txt" 2>&1; then
  cat "$HRB_OUT/lintian.txt" >&2
  echo "lintian ($release) reports errors or warnings" >&2
  exit 1
fi
cp tests/package_test.sh "$work/root/tmp/package_test.sh"
inside "runuser -u builder -- bash /tmp/package_test.sh $parent/${source_name}_${version}_\$(dpkg --print-architecture).deb" >&2 ||
  { echo "the $release package is not as it should be" >&2; exit 1; }
echo "$release: $(cd "$HRB_OUT" && ls ./*.deb ./*.dsc | tr '\n' ' ')lintian clean" >&2
