#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan, UBSan) into build-fuzz/
# and runs each for the given number of seconds, one after another, on a
# scratch copy of its committed corpus (tests/fuzz/corpus/<target>; the
# committed files are read, never added to). Prints per target the
# executions, coverage (cov and ft of libFuzzer's last status line) and the
# number of findings; finding inputs are kept in build-fuzz/findings/.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]   (default 60, all)
#
# Exit status 1 when any target found something.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
build="$here/build-fuzz"

# A folder configured earlier with another compiler cannot be switched over.
if [ -f "$build/CMakeCache.txt" ] && \
   ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-19$' "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
jobs="$(nproc)"
[ "$jobs" -gt 2 ] && jobs=2
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZ1_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build "$build" --parallel "$jobs"

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < "$build/fuzz-targets.txt"
fi

# Stack traces of findings name functions and lines when a symbolizer is there.
if symbolizer="$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer)"; then
  export ASAN_SYMBOLIZER_PATH="$symbolizer"
fi

findings="$build/findings"
mkdir -p "$findings"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

printf '%-24s %12s %8s %8s %9s\n' target executions cov ft findings
failed=0
for t in "${targets[@]}"; do
  [ -n "$t" ] || continue
  bin="$build/tests/fuzz/$t"
  [ -x "$bin" ] || { echo "no such fuzz target: $t" >&2; exit 2; }
  seeds="$here/tests/fuzz/corpus/$t"
  work="$scratch/$t"
  mkdir -p "$work/corpus" "$work/artifacts"
  # New inputs go to the scratch folder (the first one named); the committed
  # seeds are only read.
  args=(-jobs=1 -workers=1 -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048
        -print_final_stats=1 -artifact_prefix="$work/artifacts/")
  [ -f "$here/tests/fuzz/$t.dict" ] && args+=(-dict="$here/tests/fuzz/$t.dict")
  dirs=("$work/corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  status=0
  (cd "$work" && "$bin" "${args[@]}" "${dirs[@]}" >"$work/run.out" 2>&1) || status=$?
  log="$work/fuzz-0.log"
  [ -f "$log" ] || log="$work/run.out"
  cp "$log" "$findings/$t.log"
  execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)"
  last="$(grep -E '^#[0-9]+' "$log" | grep -o 'cov: [0-9]* ft: [0-9]*' | tail -1 || true)"
  cov="$(echo "$last" | awk '{print $2}')"
  ft="$(echo "$last" | awk '{print $4}')"
  found=0
  for a in "$work/artifacts/"*; do
    [ -e "$a" ] || continue
    found=$((found + 1))
    cp "$a" "$findings/$t-$(basename "$a")"
  done
  if [ "$status" -ne 0 ] && [ "$found" -eq 0 ]; then found=1; fi
  [ "$found" -gt 0 ] && failed=1
  printf '%-24s %12s %8s %8s %9s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$found"
  if [ "$found" -gt 0 ]; then
    echo "  $t: see $findings/$t.log" >&2
    grep -E 'ERROR|SUMMARY|fuzz property broken|runtime error' "$log" | head -5 >&2 || true
  fi
done
exit "$failed"
