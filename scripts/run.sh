#!/usr/bin/env bash
# The program's main job on this machine: set-up, build, then run it.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh" "$here/build" >&2
# Until the node runs, the main job is the throw-away benchmark chain.
if [ "$#" -eq 0 ]; then
  set -- devnet
fi
exec "$here/build/src/node/z1-ozer" "$@"
