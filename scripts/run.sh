#!/usr/bin/env bash
# The program's main job on this machine: set-up, build the program, then run
# a local network of it. With arguments, they go to the program instead.
#
# The first run makes the network's folders with new-network under
# local-network/ (ignored by git); every run starts its node(s), prints the
# wallet address and where the founder seed is, and stops them on Ctrl-C.
# Running it again resumes the same chain.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh" --runtime
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$here/build" --target z1-ozer --parallel "$(nproc)" >&2
program="$here/build/src/node/z1-ozer"
if [ "$#" -gt 0 ]; then
  exec "$program" "$@"
fi

net="$here/local-network"
validators=4
first_port=8101
if [ -d "$net" ]; then
  # Resume whatever network an earlier run made, however many nodes it has.
  validators=$(find "$net" -mindepth 1 -maxdepth 1 -type d -name 'node*' | wc -l)
else
  addresses=""
  for i in $(seq 1 "$validators"); do
    addresses="${addresses:+$addresses,}http://localhost:$((first_port + i - 1))"
  done
  "$program" new-network --out "$net" --validators "$validators" --addresses "$addresses" --name "Local" --ticker "LOC"
fi

pids=()
stop() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop INT TERM EXIT

for i in $(seq 1 "$validators"); do
  port=$((first_port + i - 1))
  "$program" run --data "$net/node$i" --port "$port" > >(sed -u "s/^/[node$i] /") 2>&1 &
  pids+=("$!")
done

# Wait (bounded) until every node answers, then say where things are. The
# nodes start together; a node holds its "Peer problem" lines for a peer it
# has not reached yet for its first seconds, so peers still loading their
# chain are not reported.
for i in $(seq 1 "$validators"); do
  for _ in $(seq 1 600); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$((first_port + i - 1))") 2>/dev/null; then break; fi
    sleep 0.1
  done
done
echo
echo "Wallet:       http://localhost:$first_port"
echo "Founder seed: $net/founder-seed.txt (it controls every coin not staked; keep it private)"
echo "Press Ctrl-C to stop the network; run this again to resume it."
echo
wait
