#!/usr/bin/env bash
# make install: the executables, the systemd unit and the man page under PREFIX (default
# /usr/local), staged below DESTDIR when it is set (for packaging).
#   bash scripts/install.sh BUILD_DIR      with PREFIX and DESTDIR from the environment
set -euo pipefail

build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
[ "${build#/}" != "$build" ] || build="$top/$build"
prefix=${PREFIX:-/usr/local}
dest=${DESTDIR:-}

for b in kiv-node kiv-wallet kiv-hub; do
  [ -x "$build/$b" ] || { echo "install: missing $build/$b (run make build)" >&2; exit 1; }
done

bindir="$prefix/bin"
mandir="$prefix/share/man/man1"
unitdir="$prefix/lib/systemd/system"
docdir="$prefix/share/doc/kiv-node"
install -d "$dest$bindir" "$dest$mandir" "$dest$unitdir" "$dest$docdir"
install -m 0755 "$build/kiv-node" "$build/kiv-wallet" "$build/kiv-hub" "$dest$bindir/"
# kiv-chain (inspect, verify or cut back a stopped node's chain) where the build has it.
[ ! -x "$build/kiv-chain" ] || install -m 0755 "$build/kiv-chain" "$dest$bindir/"
sed "s|@BINDIR@|$bindir|g" "$top/contrib/kiv-node.service" > "$dest$unitdir/kiv-node.service"
chmod 0644 "$dest$unitdir/kiv-node.service"
install -m 0644 "$top/contrib/kiv-node.default" "$dest$docdir/kiv-node.default"
# The man page is made from the program's own usage text, which its options table writes.
"$build/kiv-node" --help 2>&1 | bash "$top/scripts/usage-to-man.sh" "$("$build/kiv-node" --version)" \
  > "$dest$mandir/kiv-node.1"
chmod 0644 "$dest$mandir/kiv-node.1"
# The tools' pages come from their usage texts too.
"$build/kiv-wallet" --help 2>&1 | bash "$top/scripts/tool-usage-to-man.sh" kiv-wallet \
  "ML-DSA-65 keys and signed transfers for a kiv node" "$("$build/kiv-node" --version)" > "$dest$mandir/kiv-wallet.1"
pages="kiv-node(1), kiv-wallet(1)"
if [ -x "$build/kiv-chain" ]; then
  "$build/kiv-chain" --help 2>&1 | bash "$top/scripts/tool-usage-to-man.sh" kiv-chain \
    "inspect, verify or cut back a stopped node's chain" "$("$build/kiv-node" --version)" > "$dest$mandir/kiv-chain.1"
  pages="$pages, kiv-chain(1)"
fi
chmod 0644 "$dest$mandir"/kiv-*.1
echo "install: kiv-node, kiv-wallet, kiv-hub (and kiv-chain) in $dest$bindir, kiv-node.service in $dest$unitdir," \
     "$pages in $dest$mandir"
