#!/usr/bin/env bash
# Reads each given program with readelf and fails unless it has what the hardened build gives it:
# a position-independent executable, relocations resolved at start and then read-only (full
# RELRO), stack canaries, and fortified library calls.
#   tests/tooling/hardening.sh PROGRAM...
set -euo pipefail
status=0
for program in "$@"; do
  missing=()
  header=$(readelf -hW "$program")
  segments=$(readelf -lW "$program")
  dynamic=$(readelf -dW "$program")
  symbols=$(readelf -W --dyn-syms "$program")
  grep -q 'Type: *DYN' <<<"$header" && grep -q 'Flags:.*PIE' <<<"$dynamic" || missing+=("PIE")
  grep -q 'GNU_RELRO' <<<"$segments" || missing+=("RELRO")
  grep -qE '\(FLAGS\).*BIND_NOW|Flags:.*NOW' <<<"$dynamic" || missing+=("BIND_NOW (full RELRO)")
  grep -q ' __stack_chk_fail' <<<"$symbols" || missing+=("stack protector")
  grep -qE ' __[a-z0-9_]+_chk(@| |$)' <<<"$(grep -v __stack_chk <<<"$symbols")" || missing+=("FORTIFY")
  if ((${#missing[@]})); then
    echo "[hardening] $program lacks: ${missing[*]}" >&2
    status=1
  else
    echo "[hardening] $program: PIE, full RELRO, stack protector, FORTIFY"
  fi
done
exit "$status"
