#!/usr/bin/env bash
# Fails when a module of src/ includes a header of a module it may not use (or one it is
# kept from, as HTTP from the peer-to-peer core):
#   driver -> mining and bridge, bridge -> p2p, mining and p2p -> net and chain, chain -> ledger,
#   ledger -> mldsa -> keccak -> core
# Mining and p2p (or bridge) never include each other; net and ledger never include each
# other. A module folder not named below may include core only. The programs of tools/ may use any
# module but the driver.
#
# Across modules, and from tools/, only a module's public headers (listed below) may be
# included; the rest of its folder is its own. Quoted and angle-bracket includes are read
# alike, and a path that climbs out of its folder ("../x/y.hpp") is refused everywhere. tests/ and bench/ are not read: they test
# and measure the internals.
#
#   scripts/check-layers.sh [dir holding src/ and tools/ (the repository)]
#
# Every offending line is printed as "<file>:<line>: <who> must not include <header>", with
# "(internal to <module>)" after it when the module may be used but the header is not public.
set -euo pipefail

root=${1:-"$(dirname "$0")/.."}
root=$(cd "$root" && pwd)
src=$root/src

allowed() {
  case $1 in
    core) echo "core" ;;
    keccak) echo "core keccak" ;;
    mldsa) echo "core keccak mldsa" ;;
    ledger) echo "core keccak mldsa ledger" ;;
    net) echo "core net" ;;
    chain) echo "core keccak mldsa ledger chain" ;;
    mining) echo "core keccak mldsa ledger chain net mining" ;;
    p2p) echo "core ledger chain net p2p" ;;
    bridge) echo "core ledger chain net p2p bridge" ;;
    driver) echo "core keccak mldsa ledger chain net mining p2p bridge driver" ;;
    tools/*) echo "core keccak mldsa ledger chain net mining p2p bridge" ;;
    *) echo "core $1" ;;
  esac
}

# The public interface of each module: what the other modules and the tools need. A module
# folder not named here has no public header but those in this list.
public_headers() {
  case $1 in
    core) echo "clock.hpp context.hpp error.hpp files.hpp json_object.hpp json_read.hpp json_write.hpp
                node_work.hpp openssl_error.hpp record.hpp text.hpp version.hpp" ;;
    keccak) echo "keccak.hpp search.hpp" ;;
    mldsa) echo "mldsa.hpp" ;;
    ledger) echo "ledger.hpp records.hpp verify_pool.hpp" ;;
    chain) echo "chain_state.hpp" ;;
    net) echo "host_port.hpp http_client.hpp http_server.hpp listener.hpp tls.hpp tls_conn.hpp" ;;
    mining) echo "mining_loop.hpp block_feed.hpp mining_state.hpp node_link.hpp hub_client.hpp pow.hpp" ;;
    p2p) echo "p2p.hpp frame.hpp blocking_frames.hpp slots.hpp" ;;
    bridge) echo "bridge.hpp" ;;
    driver) echo "" ;;
  esac
}

# Public headers that a module may still not include: the peer-to-peer core speaks no HTTP
# (the bridge API above it does).
withheld() {
  case $1 in
    p2p) echo "net/http_server.hpp net/http_client.hpp" ;;
  esac
}

violations=0
check_dir() {  # <dir> <who>
  local dir=$1 who=$2 ok hit file rest line header target name public
  ok=" $(allowed "$who") "
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    # "module/name" or <module/name.hpp> (the include roots make both reach a module's
    # folder; a system header such as <net/if.h> ends in .h and is not one of ours).
    if [[ ${rest#*:} =~ \"([^\"]+)\" ]]; then
      header=${BASH_REMATCH[1]}
    elif [[ ${rest#*:} =~ \<([^\>]+\.hpp)\> ]]; then
      header=${BASH_REMATCH[1]}
    else
      continue
    fi
    # A path that climbs out of its folder would reach any module past the include roots.
    if [[ $header == ../* || $header == */../* ]]; then
      echo "${file#"$root"/}:$line: $who must not include $header (a path out of its folder)" >&2
      violations=$((violations + 1))
      continue
    fi
    target=${header%%/*}
    name=${header#*/}
    # Only the module folders of src/ are layers; other paths are not checked here.
    [[ $target =~ ^[A-Za-z0-9_]+$ && -d "$src/$target" ]] || continue
    if [[ $ok != *" $target "* ]]; then
      echo "${file#"$root"/}:$line: $who must not include $header" >&2
      violations=$((violations + 1))
      continue
    fi
    if [[ " $(withheld "$who") " == *" $header "* ]]; then
      echo "${file#"$root"/}:$line: $who must not include $header (kept out of $who)" >&2
      violations=$((violations + 1))
      continue
    fi
    [[ $target == "$who" ]] && continue
    public=" $(echo $(public_headers "$target")) "
    if [[ $public != *" $name "* ]]; then
      echo "${file#"$root"/}:$line: $who must not include $header (internal to $target)" >&2
      violations=$((violations + 1))
    fi
  done < <(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' \
             '^[[:space:]]*#[[:space:]]*include[[:space:]]*("[A-Za-z0-9_.]+/|<[A-Za-z0-9_]+/[^>]*\.hpp>)' "$dir" |
             sort -t: -k1,1 -k2,2n)
}

for dir in "$src"/*/; do
  check_dir "$dir" "$(basename "$dir")"
done
if [[ -d "$root/tools" ]]; then
  for dir in "$root"/tools/*/; do
    check_dir "$dir" "tools/$(basename "$dir")"
  done
fi

if ((violations > 0)); then
  echo "$violations include(s) against the layers" >&2
  exit 1
fi
echo "layers: every include of src/ and tools/ follows them"
