#!/usr/bin/env bash
# Starts and stops the simulated world the way scripts/run.sh does, again and
# again beside a CPU load, and checks that every start became ready and every
# stop ended within its limit (scripts/world.sh). Prints the count and the
# slowest start and stop.
#
#   scripts/world_cycles.sh [-n CYCLES] [-l LOAD] [PROGRAM]
#
# PROGRAM is the ombrix-testnet to run (default build/release/testnet/ombrix-testnet,
# which scripts/run.sh builds); LOAD busy processes run beside (default 16, 0 for
# none), ended at the end. Ends non-zero when any start or stop failed.
set -euo pipefail
cd "$(dirname "$0")/.."

CYCLES=200
LOAD=16
while getopts "n:l:" opt; do
  case $opt in
    n) CYCLES=$OPTARG ;;
    l) LOAD=$OPTARG ;;
    *) sed -n '2,11p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
WORLD_PROGRAM=${1:-build/release/testnet/ombrix-testnet}
if [ ! -x "$WORLD_PROGRAM" ]; then
  echo "world_cycles: no program $WORLD_PROGRAM (scripts/run.sh builds it)" >&2
  exit 2
fi

DIR=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-world-cycles-XXXXXX")
WORLD_LOG="$DIR/testnet.log"
. scripts/world.sh
LOAD_PIDS=()
finish() {
  world_stop || true
  if [ ${#LOAD_PIDS[@]} -gt 0 ]; then kill "${LOAD_PIDS[@]}" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$DIR"
}
trap finish EXIT
for _ in $(seq 1 "$LOAD"); do
  (while :; do :; done) &
  LOAD_PIDS+=($!)
done

ADDRESS="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))"
now_ms() { echo $(($(date +%s%N) / 1000000)); }
failed=0 slowest_start=0 slowest_stop=0
echo "world_cycles: $CYCLES starts and stops of $WORLD_PROGRAM on $ADDRESS, $LOAD busy processes beside"
for ((cycle = 1; cycle <= CYCLES; cycle++)); do
  t0=$(now_ms)
  if ! world_try_start --address "$ADDRESS" --state-dir "$DIR/net" --data-dir "$DIR/data"; then
    echo "world_cycles: start $cycle failed; its log:" >&2
    cat "$WORLD_LOG" >&2
    failed=$((failed + 1))
    continue
  fi
  t1=$(now_ms)
  if ! world_stop; then failed=$((failed + 1)); fi
  t2=$(now_ms)
  if ! grep -q '^ombrix-testnet: stopped' "$WORLD_LOG"; then
    echo "world_cycles: stop $cycle did not end the world in order; its log:" >&2
    cat "$WORLD_LOG" >&2
    failed=$((failed + 1))
  fi
  if ((t1 - t0 > slowest_start)); then slowest_start=$((t1 - t0)); fi
  if ((t2 - t1 > slowest_stop)); then slowest_stop=$((t2 - t1)); fi
done
echo "world_cycles: $CYCLES cycles, $failed failed; slowest start $slowest_start ms, slowest stop $slowest_stop ms;" \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$failed" -eq 0 ]
