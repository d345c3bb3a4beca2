#!/usr/bin/env bash
# The main job on a new machine: builds Ombrix and runs the fullest path that works today.
# Today that is the core self-checks, then a first deposit end to end (ombrix-deposit-demo):
# the 25 simulated nodes start on a loopback address of their own, coins are issued into a
# folder, the folder is deposited into a new wallet through the real node transport, and the
# balance and the deposit receipt are printed.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh >/dev/null

BUILD=build/release
JOBS=${OMBRIX_JOBS:-$(nproc)}
# The default configuration, without failpoints; the only tests it builds are the core
# self-checks, which need none.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_TESTING=ON -DOMBRIX_FAILPOINTS=OFF \
  -DOMBRIX_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS"

echo "Running the core self-checks..."
ctest --test-dir "$BUILD" -j "$JOBS" -R '^core\.' 2>&1 | tail -n 4

RUN_DIR="$BUILD/run"
rm -rf "$RUN_DIR/deposit"
mkdir -p "$RUN_DIR/deposit"
echo "Depositing coins through the simulated node network..."
"$BUILD/testnet/ombrix-deposit-demo" --data-dir "$RUN_DIR/deposit" --coins "${OMBRIX_DEMO_COINS:-5}" 2>/dev/null \
  | grep -v '^\[' 
