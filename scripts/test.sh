#!/usr/bin/env bash
# The whole test suite: set-up, a warnings-as-errors build with every test,
# then the pure libraries' unit tests again under ASan and UBSan. The first
# build uses the default compiler (GCC), the sanitizer build clang, so every
# run compiles the pure libraries with both. Last, every fuzz target runs
# briefly over its committed seeds (scripts/fuzz.sh, folder build-fuzz).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"

jobs="$(nproc)"
echo "== build (warnings are errors)"
"$here/scripts/build.sh" "$here/build" -DZ1_WERROR=ON
echo "== tests"
(cd "$here/build" && ctest --output-on-failure --parallel "$jobs" --timeout 900)

echo "== pure libraries under AddressSanitizer + UndefinedBehaviorSanitizer (clang)"
# A folder configured earlier with another compiler cannot be switched over.
if [ -f "$here/build-asan/CMakeCache.txt" ] && \
   ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-19$' "$here/build-asan/CMakeCache.txt"; then
  rm -rf "$here/build-asan"
fi
"$here/scripts/build.sh" "$here/build-asan" -DZ1_WERROR=ON -DZ1_SANITIZE=ON -DZ1_PURE_ONLY=ON \
  -DCMAKE_BUILD_TYPE=Debug -DZ1_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
(cd "$here/build-asan" && ctest --output-on-failure --parallel "$jobs" --timeout 1800 -L unit)

echo "== fuzz targets on their seed corpus, a few seconds each (clang, libFuzzer, ASan, UBSan)"
"$here/scripts/fuzz.sh" 3
