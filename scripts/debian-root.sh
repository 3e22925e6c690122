#!/usr/bin/env bash
# Prints the path of a cached Debian root of one release, made once with
# debootstrap (VARIANT: minbase or buildd) with PACKAGES (comma-separated)
# added by apt, and kept outside the clone in $HRB_ROOT_CACHE (default
# /var/cache/hrb-agent-tests). Callers never write to it: they mount a
# throw-away overlay over it.
#
# Usage (as root): scripts/debian-root.sh RELEASE VARIANT PACKAGES
#                  scripts/debian-root.sh --mirror    (the mirror it uses)
set -euo pipefail
# The machine's own Debian mirror where it has one.
mirror="$(grep -rhoE 'https?://[^ ]+/debian/?( |$)' /etc/apt/sources.list /etc/apt/sources.list.d 2>/dev/null |
          grep -v security | head -n 1 | tr -d ' ')" || true
mirror="${mirror:-http://deb.debian.org/debian/}"
if [ "${1:-}" = --mirror ]; then
  echo "$mirror"
  exit 0
fi
release="$1" variant="$2" packages="$3"
cache="${HRB_ROOT_CACHE:-/var/cache/hrb-agent-tests}"
root="$cache/$release-$variant-$(sha256sum <<<"$packages" | cut -c1-12)"
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if [ ! -e "$root/.complete" ]; then
  echo "making a $release root ($variant) in $root from $mirror" >&2
  rm -rf "$root" "$root.new"
  # debootstrap resolves no virtual packages: the packages come from apt,
  # in the new root, once its base is there.
  if ! debootstrap --variant="$variant" "$release" "$root.new" "$mirror" >"$root.log" 2>&1 ||
     ! unshare --mount --propagation private bash -c '
       mount -t proc proc "$1/proc" && mount --rbind /dev "$1/dev" &&
       cp -L /etc/resolv.conf "$1/etc/resolv.conf" 2>/dev/null
       chroot "$1" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
         sh -c "apt-get update -qq && apt-get install -y -qq --no-install-recommends $2 && apt-get clean"
       status=$?
       umount -R "$1/dev" "$1/proc"
       exit $status' _ "$root.new" "${packages//,/ }" >>"$root.log" 2>&1; then
    tail -n 20 "$root.log" >&2
    echo "making the $release root failed" >&2
    exit 1
  fi
  touch "$root.new/.complete"
  mv "$root.new" "$root"
fi
echo "$root"
