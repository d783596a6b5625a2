#!/usr/bin/env bash
# Load figures for the HTTP service on loopback, for one build of the
# program or several side by side: GET status, GET account, GET of the
# wallet's page (a static file) with wrk (32 connections), then POST tx of
# pre-signed transfers.
# Usage: bench/http_load.sh PROGRAM_OR_BUILD_DIR... 
#   SECS (default 10) seconds per run, TRANSFERS (default 4000) per POST run.
# Each program runs its own one-validator node; runs alternate between the
# programs (A B A B ...) so that a busy machine weighs on all of them alike.
# Prints each run and the median of three per program. Everything runs on
# 127.0.0.1; the nodes are stopped at the end whatever happens.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
[ "$#" -ge 1 ] || { echo "usage: $0 PROGRAM_OR_BUILD_DIR..." >&2; exit 2; }
secs="${SECS:-10}"
transfers="${TRANSFERS:-4000}"
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

progs=(); bases=(); seeds=(); chains=(); founders=()
n=0
for arg in "$@"; do
  prog="$arg"
  [ -d "$arg" ] && prog="$arg/src/node/z1-ozer"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$prog" new-network --validators 1 --out "$work/net$n" >/dev/null
  "$prog" run --data "$work/net$n/node1" --port "$port" >"$work/node$n.out" 2>&1 &
  pids+=("$!")
  base="http://127.0.0.1:$port"
  for _ in $(seq 100); do curl -sf "$base/api/status" >/dev/null && break; sleep 0.2; done
  seed="$(tr -d ' \n' < "$work/net$n/founder-seed.txt")"
  progs+=("$prog"); bases+=("$base"); seeds+=("$seed")
  chains+=("$(curl -sf "$base/api/status" | python3 -c 'import json,sys; print(json.load(sys.stdin)["chain_id"])')")
  founders+=("$(node "$here/tools/xcheck/address.mjs" "$seed" | head -1)")
  echo "program $n: $prog"
  n=$((n + 1))
done

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
rate() { awk '/Requests\/sec/ {print $2}'; }

for what in status account page; do
  declare -A runs=()
  for i in 1 2 3; do
    for ((k = 0; k < n; k++)); do
      case "$what" in
        status) path="/api/status" ;;
        account) path="/api/account/${founders[$k]}" ;;
        page) path="/index.html" ;;
      esac
      r=$(wrk -t2 -c32 -d"${secs}s" "${bases[$k]}$path" | rate)
      runs[$k]="${runs[$k]:-} $r"
      echo "GET $what program $k run $i: $r req/s"
    done
  done
  for ((k = 0; k < n; k++)); do
    echo "GET $what program $k median: $(printf '%s\n' ${runs[$k]} | median) req/s"
  done
  unset runs
done

# Transfers from the founder with consecutive nonces, signed beforehand by
# the independent implementation, posted in order on one connection (a
# sender's nonces must arrive in order).
to=$(printf '5a%.0s' $(seq 32))
declare -A runs=()
for i in 1 2 3; do
  for ((k = 0; k < n; k++)); do
    base="${bases[$k]}"
    next=$(curl -sf "$base/api/account/${founders[$k]}" | python3 -c 'import json,sys; j=json.load(sys.stdin); print(j["next_nonce"], j["next_keys"])')
    nonce=${next% *}; keys=${next#* }
    reveal=""; [ "$keys" = "0" ] && reveal="--reveal"
    node "$here/tools/xcheck/transfer.mjs" "${seeds[$k]}" "${chains[$k]}" "$nonce" 10000 "$to" 1 $reveal --count "$transfers" > "$work/txs.hex"
    r=$(TXS="$work/txs.hex" wrk -t1 -c1 -d10s -s "$here/bench/post_tx.lua" "$base" | awk '/admitted/ {print $2}')
    runs[$k]="${runs[$k]:-} $r"
    echo "POST tx program $k run $i: $r admitted tx/s"
    # let the pool drain into blocks before the next run
    for _ in $(seq 100); do
      p=$(curl -sf "$base/api/status" | python3 -c 'import json,sys; print(json.load(sys.stdin)["pending"])')
      [ "$p" = "0" ] && break; sleep 0.2
    done
  done
done
for ((k = 0; k < n; k++)); do
  echo "POST tx program $k median: $(printf '%s\n' ${runs[$k]} | median) admitted tx/s"
done
