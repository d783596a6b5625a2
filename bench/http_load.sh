#!/usr/bin/env bash
# Load figures for the HTTP service on loopback: GET status and GET account
# with wrk (32 connections), then POST tx of pre-signed transfers.
# Usage: bench/http_load.sh BUILD_DIR [SECONDS] [TRANSFERS]
# Prints each run and the median of three. Everything runs on 127.0.0.1;
# the node is stopped at the end whatever happens.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:?build folder}"
secs="${2:-10}"
transfers="${3:-4000}"
prog="$build/src/node/z1-ozer"
work="$(mktemp -d)"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
node_pid=""
cleanup() { [ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

"$prog" new-network --validators 1 --out "$work/net" >/dev/null
"$prog" run --data "$work/net/node1" --port "$port" >"$work/node.out" 2>&1 &
node_pid=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/status" >/dev/null && break; sleep 0.2; done
base="http://127.0.0.1:$port"
seed="$(tr -d ' \n' < "$work/net/founder-seed.txt")"
chain="$(curl -sf "$base/api/status" | python3 -c 'import json,sys; print(json.load(sys.stdin)["chain_id"])')"
founder="$(node "$here/tools/xcheck/address.mjs" "$seed" | head -1)"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
rate() { awk '/Requests\/sec/ {print $2}'; }

for path in "/api/status" "/api/account/$founder"; do
  runs=()
  for i in 1 2 3; do
    r=$(wrk -t2 -c32 -d"${secs}s" "$base$path" | rate)
    runs+=("$r")
    echo "GET $path run $i: $r req/s"
  done
  echo "GET $path median: $(printf '%s\n' "${runs[@]}" | median) req/s"
done

# Transfers from the founder with consecutive nonces, signed beforehand by
# the independent implementation, posted in order on one connection (a
# sender's nonces must arrive in order).
to=$(printf '5a%.0s' $(seq 32))
runs=()
for i in 1 2 3; do
  next=$(curl -sf "$base/api/account/$founder" | python3 -c 'import json,sys; j=json.load(sys.stdin); print(j["next_nonce"], j["next_keys"])')
  nonce=${next% *}; keys=${next#* }
  reveal=""; [ "$keys" = "0" ] && reveal="--reveal"
  node "$here/tools/xcheck/transfer.mjs" "$seed" "$chain" "$nonce" 10000 "$to" 1 $reveal --count "$transfers" > "$work/txs.hex"
  r=$(TXS="$work/txs.hex" wrk -t1 -c1 -d10s -s "$here/bench/post_tx.lua" "$base" | awk '/admitted/ {print $2}')
  runs+=("$r")
  echo "POST tx run $i: $r admitted tx/s"
  # let the pool drain into blocks before the next run
  for _ in $(seq 100); do
    p=$(curl -sf "$base/api/status" | python3 -c 'import json,sys; print(json.load(sys.stdin)["pending"])')
    [ "$p" = "0" ] && break; sleep 0.2
  done
done
echo "POST tx median: $(printf '%s\n' "${runs[@]}" | median) admitted tx/s"
