#!/usr/bin/env bash
# Turns kiv-node's usage text (standard input: "  -name kind" lines, each followed by its
# help text indented with a tab) into a man page on standard output. $1: the version line.
set -euo pipefail
version=${1:-kiv node}
esc() { sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^'/\\\\\&'/" -e 's/^\./\\\&./'; }
cat <<MAN
.TH KIV\\-NODE 1 "" "$(printf '%s' "$version" | esc)" "User Commands"
.SH NAME
kiv\\-node \\- post\\-quantum proof\\-of\\-work node and CPU miner
.SH SYNOPSIS
.B kiv\\-node
.RI [ options ]
.SH DESCRIPTION
.B kiv\\-node
mines blocks (SHA3\\-256 proof of work) against an HTTP hub or on its own chain, keeps a
fully verified local chain of ML\\-DSA\\-65 signed transfers, and talks to peers only over
TLS 1.3 restricted to the X25519MLKEM768 key exchange. With
.B \\-\\-bridge\\-api
it serves a local HTTP API with a live page at
.BR / ,
Prometheus metrics at
.BR /metrics ,
and
.BR /status ", " /blocks ", " /mempool ", " /tx " and " /block .
.PP
Options take one or two dashes and their value after "=" or as the next argument;
switches also accept "=true" and "=false".
.SH OPTIONS
MAN
awk '
  function esc(s) { gsub(/\\/, "\\e", s); gsub(/-/, "\\-", s); return s }
  # Break points inside words too long for a line (a default hash), every 32 characters.
  function brk(s,   n, i, w, out, j) {
    n = split(s, w, " "); out = ""
    for (i = 1; i <= n; i++) {
      if (length(w[i]) > 40) { t2 = ""; for (j = 1; j <= length(w[i]); j += 32) t2 = t2 (j > 1 ? "\\:" : "") substr(w[i], j, 32); w[i] = t2 }
      out = out (i > 1 ? " " : "") w[i]
    }
    return out
  }
  /^  -/ {
    name = $1; sub(/^-/, "", name); kind = $2
    printf ".TP\n.B \\-\\-%s", esc(name)
    if (kind != "") printf " \\fI%s\\fR", kind
    printf "\n"
    next
  }
  /^    \t/ { text = $0; sub(/^    \t/, "", text); sub(/^[.'"'"']/, "\\\\\\&&", text); t = brk(esc(text)); gsub(/,/, ",\\:", t); print t; next }
' 
cat <<'MAN'
.SH ENVIRONMENT
.TP
.B KIV_STATUS_INTERVAL
seconds between the miner's status lines on standard error in console mode (1 to 3600;
default 30)
.TP
.B KIV_SYNC_INTERVAL
seconds between the lines that tell of a long sync from several peers on standard error in
console mode (1 to 3600; default 5)
.SH SIGNALS
SIGINT, SIGTERM and SIGHUP stop the node in order: it closes its peers, writes
.I peers.json
and exits with status 0.
.SH FILES
.TP
.I <data\-dir>/chain.jsonl
the verified chain, one JSON block per line
.TP
.I <data\-dir>/peers.json
the peer book
.TP
.I kiv\-node.json
the miner settings written by the first\-run wizard
.SH SEE ALSO
.BR kiv\-wallet (1),
.BR kiv\-chain (1),
.BR systemd.service (5)
MAN
