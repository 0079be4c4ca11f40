#!/usr/bin/env bash
# Runs COMMAND (default: the README's two commands) as root in a fresh minimal
# Debian root of DIST (bookworm or trixie), made with debootstrap in a scratch
# folder, with only git, make and ca-certificates added and a clone of this
# repository's committed HEAD. This is what a new user's machine looks like.
#
#   scripts/fresh-machine.sh DIST [COMMAND]
#
# Packages come from the host's own Debian mirror. pip inside the root uses the
# host's pip configuration and CA bundle. Everything runs in a private mount
# namespace: every mount goes away with it, also on failure, and the scratch
# folder is removed only once nothing is mounted under it.
set -euo pipefail

usage() { echo "usage: $0 bookworm|trixie [COMMAND]" >&2; exit 2; }
[ $# -ge 1 ] || usage
dist=$1
command=${2:-make demo && make test}
case "$dist" in bookworm|trixie) ;; *) usage ;; esac
[ "$(id -u)" -eq 0 ] || { echo "$0: needs root (debootstrap, chroot, mounts)" >&2; exit 1; }
repo=$(cd "$(dirname "$0")/.." && pwd)

# The host's archive and security mirrors, from its apt sources (one-line or deb822).
mirror_of() {
  local want=$1
  {
    { cat /etc/apt/sources.list 2>/dev/null || true; } | awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }'
    { cat /etc/apt/sources.list.d/*.sources 2>/dev/null || true; } | awk '/^URIs:/ { print $2 }'
    { cat /etc/apt/sources.list.d/*.list 2>/dev/null || true; } | awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }'
  } | if [ "$want" = security ]; then grep -- '-security' ; else grep -v -- '-security'; fi \
    | grep -E '/debian(-security)?/?$' | head -n 1 || true
}

if [ -z "${ORVANE_FRESH_INNER:-}" ]; then
  mirror=$(mirror_of archive)
  [ -n "$mirror" ] || { echo "$0: no Debian mirror in the host's apt sources" >&2; exit 1; }
  if ! command -v debootstrap >/dev/null; then
    echo "installing debootstrap on the host"
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  fi
  scratch=$(mktemp -d "${FRESH_MACHINE_TMP:-/var/tmp}/orvane-fresh-$dist.XXXXXX")
  status=0
  ORVANE_FRESH_INNER=1 FRESH_SCRATCH=$scratch FRESH_MIRROR=$mirror \
    FRESH_SECURITY=$(mirror_of security) \
    unshare --mount --propagation private "$0" "$dist" "$command" || status=$?
  # The namespace is gone and its mounts with it; remove the root only if
  # nothing is mounted under it in this namespace either.
  if grep -q " $scratch" /proc/self/mountinfo; then
    echo "$0: something is still mounted under $scratch; leaving it" >&2
  else
    rm -rf --one-file-system "$scratch"
  fi
  exit "$status"
fi

target=$FRESH_SCRATCH/root
unmount_all() {
  # Deepest first; whatever is left goes with the namespace.
  grep -o " $target[^ ]*" /proc/self/mountinfo | sort -r | while read -r m; do
    umount -l "$m" 2>/dev/null || true
  done
}
trap unmount_all EXIT

started=$(date +%s)
echo "== debootstrap $dist (minbase + git, make, ca-certificates) from $FRESH_MIRROR"
debootstrap --variant=minbase --include=git,make,ca-certificates "$dist" "$target" "$FRESH_MIRROR" \
  > "$FRESH_SCRATCH/debootstrap.log" 2>&1 || { tail -n 30 "$FRESH_SCRATCH/debootstrap.log"; exit 1; }
{
  echo "deb $FRESH_MIRROR $dist main"
  echo "deb $FRESH_MIRROR $dist-updates main"
  [ -z "$FRESH_SECURITY" ] || echo "deb $FRESH_SECURITY $dist-security main"
} > "$target/etc/apt/sources.list"
cp -L /etc/resolv.conf "$target/etc/resolv.conf" 2>/dev/null || true

# pip inside the root: the host's configuration and its CA bundle.
[ -f /etc/pip.conf ] && cp /etc/pip.conf "$target/etc/pip.conf"
[ -d /etc/xdg/pip ] && mkdir -p "$target/etc/xdg" && cp -r /etc/xdg/pip "$target/etc/xdg/pip"
bundle=${PIP_CERT:-${SSL_CERT_FILE:-/etc/ssl/certs/ca-certificates.crt}}
root_bundle=/etc/ssl/certs/ca-certificates.crt
if [ -f "$bundle" ]; then
  root_bundle=/etc/ssl/host-bundle.pem
  mkdir -p "$target/usr/local/share/ca-certificates"
  cp "$bundle" "$target/usr/local/share/ca-certificates/host-bundle.crt"
  chroot "$target" update-ca-certificates >/dev/null 2>&1 || true
  cp "$bundle" "$target/etc/ssl/host-bundle.pem"
fi

git clone --quiet "$repo" "$target/root/orvane_video"
echo "== cloned $(git -C "$repo" rev-parse --short HEAD) into the root"

mount -t proc proc "$target/proc"
mount -t sysfs sysfs "$target/sys"
mount --rbind /dev "$target/dev"
mount --make-rslave "$target/dev"

echo "== $dist: $command"
status=0
chroot "$target" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  PIP_CERT=$root_bundle SSL_CERT_FILE=$root_bundle REQUESTS_CA_BUNDLE=$root_bundle PIP_DEFAULT_TIMEOUT=180 \
  PIP_DISABLE_PIP_VERSION_CHECK=1 CI="${CI:-}" \
  bash -c "cd /root/orvane_video && $command" || status=$?
echo "== $dist: exit $status after $(( $(date +%s) - started )) s"
exit "$status"
