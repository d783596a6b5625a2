#!/usr/bin/env bash
# Runs the tutorial of contracts/README.md: every ```sh block, in order,
# exactly as written, in a fresh folder, with a free port, then checks what
# the reader was promised to see. Everything the tutorial starts runs in a
# process group of its own and is stopped at the end, whatever happened.
# Usage: tutorial.sh SOURCE_DIR BUILD_DIR WORK_DIR
set -uo pipefail
src=$1 build=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
awk '/^```sh$/ {on = 1; next} /^```$/ {on = 0} on' "$src/contracts/README.md" > "$work/tutorial.sh"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cd "$work"
Z1_SRC=$src Z1_BUILD=$build PORT=$port setsid bash -euo pipefail tutorial.sh > out.txt 2>&1 < /dev/null &
pid=$!
status=0
wait "$pid" || status=$?
kill -- "-$pid" 2> /dev/null || true
cat out.txt
if [ "$status" -ne 0 ]; then
  echo "the tutorial stopped with status $status"
  exit 1
fi
failed=0
expect() {
  if ! grep -qE -- "$1" out.txt; then
    echo "missing from the tutorial's output: $1"
    failed=1
  fi
}
expect '^code id of my_contract.elf: [0-9a-f]{64}$'
expect '^\[6\] call board 01 text:hello$'
expect '^  failed: a note is 1 to 200 bytes$'
expect '^  ecall 13 init flag'
expect '^contract [0-9a-f]{64}$'
expect '^in block [0-9]+: ok$'
expect '^output 68656c6c6f$'
expect '"data":"01[0-9a-f]{64}68656c6c6f"'
expect '"value":"68656c6c6f"'
exit $failed
