# The simulated world as the scripts start and stop it (sourced, not run): one
# ombrix-testnet at a time in the background, its output in $WORLD_LOG.
# Set before use: WORLD_PROGRAM (the ombrix-testnet to run) and WORLD_LOG.
# Every wait has a limit (OMBRIX_WORLD_START_LIMIT, OMBRIX_WORLD_STOP_LIMIT, in
# seconds) and says what it awaited when the limit passes.

WORLD_PID=""
WORLD_START_LIMIT=${OMBRIX_WORLD_START_LIMIT:-300}
WORLD_STOP_LIMIT=${OMBRIX_WORLD_STOP_LIMIT:-60}

# Stops the running world with SIGTERM (which a background job never has
# ignored, unlike SIGINT) and waits for it; past the limit it is killed. 1 when
# it had to be killed.
world_stop() {
  [ -n "$WORLD_PID" ] || return 0
  local pid=$WORLD_PID status=0 i
  WORLD_PID=""
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < WORLD_STOP_LIMIT * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "ombrix-testnet (pid $pid) had not stopped $WORLD_STOP_LIMIT s after SIGTERM; killed" >&2
    kill -KILL "$pid" 2>/dev/null || true
    status=1
  fi
  wait "$pid" 2>/dev/null || true
  return "$status"
}

# Starts the world with the given options and waits until this process says it
# serves. 1 when it ended first or did not say so within the limit (then it
# is stopped); the reason on stderr, its output in $WORLD_LOG.
world_try_start() {
  local i
  # The log is emptied here, before the start: the world's own redirection
  # happens in the child, maybe after the first look for the ready line, and
  # the previous world's ready line must not be taken for this one's.
  : >"$WORLD_LOG"
  "$WORLD_PROGRAM" "$@" >>"$WORLD_LOG" 2>&1 &
  WORLD_PID=$!
  for ((i = 0; i < WORLD_START_LIMIT * 10; i++)); do
    if grep -q 'stop with Ctrl-C' "$WORLD_LOG"; then return 0; fi
    if ! kill -0 "$WORLD_PID" 2>/dev/null; then
      wait "$WORLD_PID" 2>/dev/null || true
      WORLD_PID=""
      echo "ombrix-testnet ended before it said it serves" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "ombrix-testnet did not say it serves ('stop with Ctrl-C') within $WORLD_START_LIMIT s" >&2
  world_stop || true
  return 1
}
