#!/usr/bin/env bash
# Turns the usage text of kiv-wallet or kiv-chain (standard input) into a man page on standard
# output, so that the page says what the program itself says:
#   "Usage:" and its indented lines        -> SYNOPSIS
#   "Commands...:" / "Options:" and their  -> a section with one entry per "  term   text" line
#     indented "  term   text" lines          (deeper-indented lines continue the entry)
#   "Heading: text ..." paragraphs         -> a section named by the heading (Exit status, ...)
#   other paragraphs                       -> DESCRIPTION (NOTES after the entries)
#   $1 program name   $2 one-line summary   $3 version line
set -euo pipefail
name=$1 summary=$2 version=${3:-$1}
esc() { sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^'/\\\\\&'/" -e 's/^\./\\\&./'; }
upper=$(printf '%s' "$name" | tr a-z A-Z | esc)
printf '.TH %s 1 "" "%s" "User Commands"\n' "$upper" "$(printf '%s' "$version" | esc)"
printf '.SH NAME\n%s \\- %s\n' "$(printf '%s' "$name" | esc)" "$(printf '%s' "$summary" | esc)"
awk '
  function esc(s) {
    gsub(/\\/, "\\e", s); gsub(/-/, "\\-", s)
    if (s ~ /^[.'"'"']/) s = "\\&" s
    return s
  }
  function flush() {
    if (para != "") {
      if (head != "") printf ".SH %s\n", toupper(head)
      else { if (!described) print (entries ? ".SH NOTES" : ".SH DESCRIPTION"); described = 1 }
      if (head == "" && described > 1) print ".PP"
      if (head == "") described++
      print esc(para)
    }
    para = ""; head = ""
  }
  /^$/ { flush(); mode = ""; next }
  mode == "" && /^Usage:$/ { mode = "synopsis"; print ".SH SYNOPSIS"; print ".nf"; next }
  mode == "synopsis" && /^  / { line = $0; sub(/^  /, "", line); print esc(line); next }
  mode == "synopsis" { print ".fi"; mode = "" }
  # A section of entries: its heading, with any words in brackets as its first paragraph.
  mode == "" && /^[A-Z][A-Za-z ]*( \(.*\))?:$/ {
    h = $0; sub(/:$/, "", h); note = ""
    if (match(h, / \(.*\)$/)) { note = substr(h, RSTART + 2, RLENGTH - 3); h = substr(h, 1, RSTART - 1) }
    printf ".SH %s\n", toupper(h)
    if (note != "") print esc(toupper(substr(note, 1, 1)) substr(note, 2) ".")
    mode = "entries"; entries = 1; next
  }
  mode == "entries" && /^  [^ ]/ {
    line = $0; sub(/^  /, "", line)
    if (match(line, /  +/)) { term = substr(line, 1, RSTART - 1); text = substr(line, RSTART + RLENGTH) }
    else { term = line; text = "" }
    printf ".TP\n.B %s\n", esc(term)
    if (text != "") print esc(text)
    next
  }
  mode == "entries" && /^   / { line = $0; sub(/^ +/, "", line); print esc(line); next }
  mode == "" {
    line = $0
    if (para == "" && match(line, /^[A-Z][a-z]+( [a-z]+)?: /)) { head = substr(line, 1, RLENGTH - 2); line = substr(line, RLENGTH + 1) }
    para = para (para == "" ? "" : " ") line
    next
  }
  END { if (mode == "synopsis") print ".fi"; flush() }
'
printf '.SH SEE ALSO\n'
for other in kiv-node kiv-wallet kiv-chain; do
  [ "$other" = "$name" ] || printf '.BR %s (1),\n' "$(printf '%s' "$other" | esc)"
done | sed '$ s/,$//'
