#!/usr/bin/env bash
# Fails when a module of src/ includes a header of a module it may not use:
#   driver -> mining and p2p -> net and ledger -> core
# Mining and p2p never include each other; net and ledger never include each other. A
# module folder not named below may include core only.
#
#   scripts/check-layers.sh [dir holding the module folders (src)]
#
# Every offending line is printed as "<file>:<line>: <module> must not include <header>".
set -euo pipefail

src=${1:-"$(dirname "$0")/../src"}
src=$(cd "$src" && pwd)

allowed() {
  case $1 in
    core) echo "core" ;;
    ledger) echo "core ledger" ;;
    net) echo "core net" ;;
    mining) echo "core ledger net mining" ;;
    p2p) echo "core ledger net p2p" ;;
    driver) echo "core ledger net mining p2p driver" ;;
    *) echo "core $1" ;;
  esac
}

violations=0
for dir in "$src"/*/; do
  module=$(basename "$dir")
  ok=" $(allowed "$module") "
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    header=$(sed -E 's/^[^"]*"([^"]+)".*/\1/' <<<"${rest#*:}")
    target=${header%%/*}
    # Only the module folders of src/ are layers; other paths are not checked here.
    [[ -d "$src/$target" ]] || continue
    if [[ $ok != *" $target "* ]]; then
      echo "${file#"$src"/}:$line: $module must not include $header" >&2
      violations=$((violations + 1))
    fi
  done < <(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' \
             '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[A-Za-z0-9_]+/' "$dir" | sort -t: -k1,1 -k2,2n)
done

if ((violations > 0)); then
  echo "$violations include(s) against the layers" >&2
  exit 1
fi
echo "layers: every include of src/ follows them"
