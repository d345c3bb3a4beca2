#!/usr/bin/env bash
# The main job on a new machine: builds Ombrix and runs the fullest path that works today.
# Today that is the core self-checks, then the simulated node network (ombrix-testnet: 25
# nodes on 127.0.0.1, ports 50000-50024) echoed node by node through the real node
# transport (ombrix-echo-all), which prints what each node answered.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh >/dev/null

BUILD=build/release
JOBS=${OMBRIX_JOBS:-$(nproc)}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_TESTING=ON -DOMBRIX_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS"

echo "Running the core self-checks..."
ctest --test-dir "$BUILD" -j "$JOBS" -R '^core\.' 2>&1 | tail -n 4

RUN_DIR="$BUILD/run"
mkdir -p "$RUN_DIR"
echo "Starting the simulated node network..."
"$BUILD/testnet/ombrix-testnet" >"$RUN_DIR/testnet.out" 2>&1 &
TESTNET_PID=$!
stop_testnet() {
  if kill -0 "$TESTNET_PID" 2>/dev/null; then
    kill -TERM "$TESTNET_PID"
    wait "$TESTNET_PID" || true
  fi
}
trap stop_testnet EXIT

for _ in $(seq 1 100); do
  if grep -q "nodes on" "$RUN_DIR/testnet.out"; then break; fi
  if ! kill -0 "$TESTNET_PID" 2>/dev/null; then
    cat "$RUN_DIR/testnet.out" >&2
    echo "The simulated node network did not start." >&2
    exit 1
  fi
  sleep 0.1
done
cat "$RUN_DIR/testnet.out"

# Its own data folder: the node list is created there from the built-in list.
"$BUILD/testnet/ombrix-echo-all" --data-dir "$RUN_DIR/Client_Data"

stop_testnet
tail -n 1 "$RUN_DIR/testnet.out"
