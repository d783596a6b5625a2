#!/usr/bin/env bash
# The program's main job on this machine: set-up, build, then run it.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh" "$here/build" >&2
exec "$here/build/src/node/z1-ozer" "$@"
