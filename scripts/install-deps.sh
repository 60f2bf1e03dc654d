#!/usr/bin/env bash
# Installs what the build needs and is missing: Debian packages, and OpenSSL >= 3.5
# (built once from Debian's own source package into a per-user cache when the
# system's OpenSSL is older). Idempotent and quiet when everything is present.
set -euo pipefail

OPENSSL_MIN="3.5.0"
CACHE_ROOT="${XDG_CACHE_HOME:-$HOME/.cache}/kiv-node"
STAMP_DIR="$CACHE_ROOT/stamps"

say() { printf 'install-deps: %s\n' "$*" >&2; }
die() { printf 'install-deps: ERROR: %s\n' "$*" >&2; exit 1; }

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@";
  elif command -v sudo >/dev/null 2>&1; then sudo "$@";
  else die "need root (or sudo) to run: $*"; fi
}

PKGS=(cmake ninja-build g++ make pkg-config libboost-dev libsimdjson-dev libgtest-dev
      libgmock-dev libbenchmark-dev zlib1g-dev perl dpkg-dev wrk ca-certificates
      clang libclang-rt-14-dev procps iproute2 python3 curl nftables
      chromium python3-prometheus-client prometheus groff-base systemd)
# chromium renders the bridge API's live page in the tests (headless), python3-prometheus-client
# parses its /metrics and prometheus's promtool checks them, groff-base checks the generated man page, systemd-analyze the unit.
# make netsim also wants link delay (vde_switch + wirefilter) and its picture (matplotlib).
if [ "${1:-}" = "--netsim" ]; then
  PKGS+=(vde-switch vde-wirefilter python3-matplotlib)
fi

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq >/dev/null || die "apt-get update failed"
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null \
    || die "apt-get install failed for: ${missing[*]}"
fi

version_ge() { [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n1)" = "$2" ]; }

# The system's OpenSSL is used when it is new enough.
sys_ver=$(pkg-config --modversion openssl 2>/dev/null || echo 0)
if version_ge "$sys_ver" "$OPENSSL_MIN"; then
  exit 0
fi

# Otherwise: a static OpenSSL 3.5 in the per-user cache, built from the source
# package of the next Debian release.
for d in "$CACHE_ROOT"/openssl-3.5.*; do
  if [ -f "$d/.complete" ]; then exit 0; fi
done

mkdir -p "$CACHE_ROOT" "$STAMP_DIR"
work=$(mktemp -d "$CACHE_ROOT/src.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The archive address comes from the system's own apt sources.
mirror=""
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  mirror=$(awk '/^URIs:/ {for (i=2;i<=NF;i++) if ($i !~ /security/) {print $i; exit}}' /etc/apt/sources.list.d/debian.sources)
fi
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1=="deb" && $0 !~ /security/ {for (i=2;i<=NF;i++) if ($i ~ /^(https?|ftp):/) {print $i; exit}}' /etc/apt/sources.list)
fi
[ -n "$mirror" ] || die "cannot find the Debian archive address in /etc/apt/sources*"

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$keyring" ] || die "missing $keyring (package debian-archive-keyring)"

mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/etc"
cat > "$work/apt/etc/trixie.sources" <<SRC
Types: deb-src
URIs: $mirror
Suites: trixie
Components: main
Signed-By: $keyring
SRC
aptopts=(-o Dir::Etc::sourcelist="$work/apt/etc/trixie.sources" -o Dir::Etc::sourceparts=/dev/null
         -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache"
         -o Debug::NoLocking=1 -o APT::Sandbox::User=root)

say "fetching the OpenSSL 3.5 source index (Debian trixie) from $mirror"
apt-get "${aptopts[@]}" update -qq >/dev/null 2>"$work/update.err" \
  || { cat "$work/update.err" >&2; die "could not read the trixie source index"; }

versions=$(apt-cache "${aptopts[@]}" showsrc openssl 2>/dev/null | awk '/^Version:/ {print $2}' | grep -E '^3\.5\.' | sort -rV | uniq)
[ -n "$versions" ] || die "no openssl 3.5.x source package listed for trixie"

got=""
cd "$work"
for v in $versions; do
  if apt-get "${aptopts[@]}" source --download-only -qq "openssl=$v" >/dev/null 2>&1; then got="$v"; break; fi
  say "openssl $v is listed but not served; trying an older one"
done
[ -n "$got" ] || die "none of the listed openssl 3.5.x sources could be downloaded: $versions"

orig=$(ls "$work"/openssl_*.orig.tar.* | head -n1)
mkdir -p "$work/src"
tar -xf "$orig" -C "$work/src" --strip-components=1
upstream=${got%%-*}; upstream=${upstream#*:}
prefix="$CACHE_ROOT/openssl-$upstream"
rm -rf "$prefix"

jobs=$(nproc 2>/dev/null || echo 2)
say "building OpenSSL $upstream (static) into $prefix with $jobs jobs; this takes a few minutes on 2 cores"
cd "$work/src"
./Configure no-shared no-tests no-docs --prefix="$prefix" --libdir=lib --openssldir=/usr/lib/ssl \
  >"$work/configure.log" 2>&1 || { tail -n 30 "$work/configure.log" >&2; die "OpenSSL configure failed"; }
make -j"$jobs" build_sw >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; die "OpenSSL build failed"; }
make install_sw >"$work/install.log" 2>&1 || { tail -n 30 "$work/install.log" >&2; die "OpenSSL install failed"; }
touch "$prefix/.complete"
say "OpenSSL $upstream ready in $prefix"
