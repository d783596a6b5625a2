#!/usr/bin/env bash
# Installs every Debian package the build and the tests use, and the npm
# packages the cross-check tests use. Idempotent: apt-get runs only when a
# package is missing. With --runtime, the npm test tools are left out.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libssl-dev libtbb-dev libabsl-dev
  # The derived database (indexes, receipts, checkpoints), and the tool the
  # tests use to look into it.
  libsqlite3-dev sqlite3
  # The HTTP server and client: Boost.Beast over Boost.Asio, and zlib for
  # the wallet files sent compressed.
  libboost1.81-dev zlib1g-dev
  qemu-user gcc-riscv64-unknown-elf binutils-riscv64-unknown-elf
  # The HTTP load benchmarks.
  wrk
  # The constant-time check of signing runs under memcheck.
  valgrind
  # The sanitizer tier builds with clang, so both compilers see the code;
  # the runtime package carries ASan's and UBSan's libraries.
  clang-19 libclang-rt-19-dev
  # The wallet's WebAssembly module: clang's wasm32 target, its linker,
  # libc++ and the C library for WASI.
  lld-19 libc++-19-dev-wasm32 libc++abi-19-dev-wasm32 libclang-rt-19-dev-wasm32 wasi-libc
)
# The wallet's browser tests need Chromium, and the metrics tests a real
# Prometheus server and its promtool; the program itself needs neither.
if [ "${1:-}" != "--runtime" ]; then
  packages+=(chromium prometheus)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node.js (with its npm) may come from elsewhere than Debian; only install
# Debian's when there is none at all.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages used only by the tests.
if [ "${1:-}" = "--runtime" ]; then
  exit 0
fi
# The cross-check tools and the browser tests' driver (playwright-core, which
# uses the Debian Chromium above and never downloads a browser).
for dir in "$here/tools/xcheck" "$here/tests/wallet"; do
  if [ -f "$dir/package.json" ]; then
    if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules" ]; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error && touch node_modules)
    fi
  fi
done
