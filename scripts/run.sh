#!/usr/bin/env bash
# The main job on a new machine: builds Ombrix and runs the fullest path that works today.
# Today that is the core self-checks (result codes, paths, platform, logger, crypto, codecs,
# per-node coin status); nothing talks to the node network yet.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh >/dev/null

BUILD=build/release
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_TESTING=ON -DOMBRIX_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)"

echo "Running the core self-checks (nothing end to end exists yet)..."
ctest --test-dir "$BUILD" -j "$(nproc)" -R '^core\.' 2>&1 | tail -n 4
