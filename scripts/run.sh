#!/usr/bin/env bash
# The main job on a new machine: builds Ombrix and runs the fullest path that works today.
# Today that is the core self-checks, then a first deposit end to end: ombrix-testnet runs the
# simulated world on a loopback address of its own and issues current coins and a legacy
# TKv1 stack into a folder, and ombrix-deposit-demo --data-dir deposits the folder into a new
# wallet through the real node transport (the stack converted into new coins on the way),
# then prints the balance and the deposit receipt with its "Legacy conversion" block. Then the
# road of one message through the core facade against the same world: the sender (whose wallet
# the deposit filled) and a recipient each get an identity coin in their Mail wallet,
# ombrix-mail-road sends a message with an attachment from one process, and another process
# receives it and prints the message as it stored it. Last the hosted path against the same world:
# an operator's data folder gets a class-3 mailbox coin and a key coin in its Mail wallet, and
# ombrix-hosting-road copies and accepts the server programs, saves the hosting settings,
# provisions the server's keys on the nodes and hosts the server under ombrix-host-supervisor,
# runs the connectivity test against the setting's default test address (the world's HTTPS file
# service moved to 127.0.0.1 for this step; the server binds the world's own address, which
# counts as public access), kills the server once to show it relaunched, then stops hosting.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh >/dev/null

BUILD=build/release
JOBS=${OMBRIX_JOBS:-$(nproc)}
# The default configuration, without failpoints; the only tests it builds are the core
# self-checks, which need none. Its theme catalogue key is the simulated world's, so the
# window takes the world's themes.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_TESTING=ON -DOMBRIX_FAILPOINTS=OFF \
  -DOMBRIX_BENCH=OFF -DOMBRIX_THEME_CATALOG_KEY="$(cat testnet/themes_service_key.pub)" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

echo "Running the core self-checks..."
ctest --test-dir "$BUILD" -j "$JOBS" -R '^core\.' 2>&1 | tail -n 4

RUN_DIR="$BUILD/run"
SENDER="$RUN_DIR/sender"
RECIPIENT="$RUN_DIR/recipient"
DATA="$SENDER/Client_Data"
NET_STATE="$RUN_DIR/deposit-net"
HOST="$RUN_DIR/host"
rm -rf "$RUN_DIR/deposit" "$SENDER" "$RECIPIENT" "$HOST" "$NET_STATE"
mkdir -p "$DATA" "$RECIPIENT/Client_Data"
# A loopback address of this run's own, so nothing else on the machine is in the way.
ADDRESS="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))"
# The world: its start waits for this start's own ready line, its stop for its end, each
# within a limit (scripts/world.sh).
WORLD_PROGRAM="$BUILD/testnet/ombrix-testnet"
WORLD_LOG="$RUN_DIR/testnet.log"
. scripts/world.sh
stop_testnet() { world_stop || true; }  # a world past its limit was killed, and said so
trap 'world_stop || true' EXIT
# Starts ombrix-testnet with the given options and waits until its nodes listen; 1 when it
# does not start (its log in $RUN_DIR/testnet.log).
try_start_testnet() {
  world_try_start --address "$ADDRESS" --state-dir "$NET_STATE" --data-dir "$DATA" "$@" || return 1
  grep '^Issued' "$WORLD_LOG" || true
}
start_testnet() {
  if ! try_start_testnet "$@"; then
    cat "$RUN_DIR/testnet.log" >&2
    echo "ombrix-testnet did not start" >&2
    exit 1
  fi
}
# Runs a step's program with a limit in seconds; past it the program is ended and the step
# named. Its exit status, 124 for the limit.
limited() {
  local limit=$1 what=$2 status=0
  shift 2
  timeout -k 10 "$limit" "$@" || status=$?
  if [ "$status" -eq 124 ]; then echo "$what did not finish within $limit s" >&2; fi
  return "$status"
}
# Whether something already listens on a TCP port of 127.0.0.1.
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

echo "Issuing coins on the simulated node network ($ADDRESS)..."
# Current coins, remembered in the state folder; then the network again with a legacy TKv1
# stack, which it keeps in memory only, so it stays up for the deposit.
start_testnet --issue "${OMBRIX_DEMO_COINS:-5}"
stop_testnet
start_testnet --legacy 1 --issue "${OMBRIX_DEMO_LEGACY_COINS:-3}"
echo "Depositing coins through the simulated node network..."
limited 900 "The deposit" "$BUILD/testnet/ombrix-deposit-demo" --data-dir "$DATA" 2>/dev/null | grep -v '^\['

# The class-word address of a serial number in the byte class (the identity coins below are
# 10 TK coins, class byte): the fewest dot-separated groups, most significant first.
byte_address() {
  local s=$1
  if [ "$s" -lt 256 ]; then echo "$s@byte"
  elif [ "$s" -lt 65536 ]; then echo "$((s >> 8)).$((s & 255))@byte"
  else echo "$((s >> 16)).$(((s >> 8) & 255)).$((s & 255))@byte"; fi
}

echo "Giving the sender and a recipient their mailbox identity coins..."
stop_testnet
start_testnet --issue 1 --denomination 1 --into "$DATA/Wallets/Mail/Bank"
stop_testnet
start_testnet --issue 1 --denomination 1 --into "$RECIPIENT/Client_Data/Wallets/Mail/Bank"
RECIPIENT_SERIAL=$(sed -n 's/^Issued .*(serial numbers \([0-9]*\)-.*/\1/p' "$RUN_DIR/testnet.log")
stop_testnet
start_testnet
cp "$DATA/kaldu_ips.csv" "$RECIPIENT/Client_Data/"
ATTACHMENT="$PWD/$RUN_DIR/road-attachment.txt"  # attachments are named by absolute paths
printf 'Figures for the road of one message.\n' >"$ATTACHMENT"
echo "Sending one message through the core facade to $(byte_address "$RECIPIENT_SERIAL")..."
limited 600 "The send" "$BUILD/desktop_api/ombrix-mail-road" send --data-root "$SENDER" --to "$(byte_address "$RECIPIENT_SERIAL")" \
  --attach "$ATTACHMENT" 2>&1 | grep -v '^\['
echo "Receiving it in the recipient's own process..."
limited 300 "The receive" "$BUILD/desktop_api/ombrix-mail-road" receive --data-root "$RECIPIENT" --wait 120 2>&1 | grep -v '^\['

echo "Hosting an operator's content server under the supervisor..."
stop_testnet
# The connectivity test's default address is 127.0.0.1:44300, the first port of the file
# service (44300-44324); it runs only when those ports are free for this world.
HOSTING_ARGS=(--no-connectivity-test)
SKIPPED=""
for port in $(seq 44300 44324); do
  if port_taken "$port"; then SKIPPED="127.0.0.1 port $port is taken by another program"; break; fi
done
if [ -z "$SKIPPED" ]; then
  if try_start_testnet --operator "$HOST/Client_Data/Wallets/Mail/Bank" --file-service-address 127.0.0.1; then
    CA=$(sed -n 's/^HTTPS file service: .*(CA certificate \(.*\))$/\1/p' "$RUN_DIR/testnet.log")
    export CURL_CA_BUNDLE="$CA"
    HOSTING_ARGS=(--bind "$ADDRESS")
  elif grep -q 'cannot start the HTTPS file service' "$RUN_DIR/testnet.log"; then
    SKIPPED="the file service could not listen on 127.0.0.1 ports 44300-44324"
    rm -rf "$HOST"  # the operator's coins are issued again below
  else
    cat "$RUN_DIR/testnet.log" >&2
    echo "ombrix-testnet did not start" >&2
    exit 1
  fi
fi
if [ -n "$SKIPPED" ]; then
  echo "Connectivity test skipped: $SKIPPED, where the test looks by default."
  start_testnet --operator "$HOST/Client_Data/Wallets/Mail/Bank"
fi
cp "$DATA/kaldu_ips.csv" "$HOST/Client_Data/"
limited 900 "The hosted path" "$BUILD/supervisor/ombrix-hosting-road" --data-dir "$HOST/Client_Data" "${HOSTING_ARGS[@]}" 2>&1 | grep -v '^\['

# Last the desktop program on the recipient's data folder, the world serving it until the
# program ends: in a window on a display, else on a virtual display driven through its
# automation socket, with screenshots.
echo "Opening the recipient's mailbox in Ombrix..."
stop_testnet
# The world's themes on 127.0.0.1, where the program looks for its theme catalogue, under
# the world's certificate authority.
start_testnet --themes-address 127.0.0.1
grep '^Themes service' "$RUN_DIR/testnet.log" || true
export CURL_CA_BUNDLE="$(sed -n 's/^HTTPS file service: .*(CA certificate \(.*\))$/\1/p' "$RUN_DIR/testnet.log")"
OMBRIX="$BUILD/gui/Ombrix"
# The recipient's settings as a first start in the window leaves them: the disclaimer of this
# version accepted and "Not now" to a password for its plaintext coin files, so the program
# opens on the Inbox.
VERSION=$(limited 60 "Ombrix --version" "$OMBRIX" --version | sed -n 's/^skerro //p')
PLAINTEXT=$(find "$RECIPIENT/Client_Data/Wallets" -name '*.bin' | wc -l)
SETTINGS="$RECIPIENT/Client_Data/settings.txt"
touch "$SETTINGS"
sed -i '/^disclaimer=/d; /^coin_protection_dismissed=/d' "$SETTINGS"
printf 'disclaimer=%s\ncoin_protection_dismissed=%016x:%d:0\n' "$VERSION" "$RECIPIENT_SERIAL" "$PLAINTEXT" >>"$SETTINGS"
if [ -n "${DISPLAY:-}" ]; then
  echo "Close the Ombrix window to finish."
  "$OMBRIX" --data-dir "$RECIPIENT" 2>/dev/null | grep -v '^\[' || true
else
  # On a virtual display the window is driven through its automation socket, as a person
  # would: the message opened, its attachment saved (the save dialog answered by a stub),
  # a screenshot after each step.
  SHOTS="$PWD/$RUN_DIR/shots"
  STUBS="$PWD/$RUN_DIR/stubs"
  export XDG_RUNTIME_DIR="$PWD/$RUN_DIR/automation"
  rm -rf "$SHOTS" "$STUBS" "$XDG_RUNTIME_DIR"
  mkdir -p "$SHOTS" "$STUBS" "$RUN_DIR/downloads"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  printf '#!/bin/sh\necho "%s/road-attachment.txt"\n' "$PWD/$RUN_DIR/downloads" >"$STUBS/zenity"
  chmod +x "$STUBS/zenity"
  DRIVE="$BUILD/gui/ombrix-automation"
  PATH="$STUBS:$PATH" xvfb-run -a -s "-screen 0 1920x1080x24" "$OMBRIX" --data-dir "$RECIPIENT" \
    --automation=recipient >"$RUN_DIR/ombrix.log" 2>&1 &
  OMBRIX_PID=$!
  drive() { "$DRIVE" recipient "$@" >/dev/null || { echo "Ombrix did not do: $*" >&2; return 1; }; }
  # Waits up to a minute for the window's program to end after quit, then ends it.
  end_ombrix() {
    local i
    for ((i = 0; i < 600; i++)); do
      kill -0 "$OMBRIX_PID" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$OMBRIX_PID" 2>/dev/null; then
      echo "Ombrix had not ended a minute after it was told to quit; stopped with SIGTERM" >&2
      pkill -TERM -P "$OMBRIX_PID" 2>/dev/null || true
      kill -TERM "$OMBRIX_PID" 2>/dev/null || true
    fi
    wait "$OMBRIX_PID" 2>/dev/null || true
  }
  SAVED="$PWD/$RUN_DIR/downloads/road-attachment.txt"
  # The save dialog answers beside the frames, where wait-idle does not look: the saved file
  # is waited for by idle waits.
  saved_file() {
    for _ in $(seq 1 200); do
      [ -s "$SAVED" ] && return 0
      drive wait-idle 60000 || return 1
    done
    [ -s "$SAVED" ]
  }
  if drive wait-idle 60000 && drive shot --overwrite "$SHOTS/1-inbox.png" &&
    drive click mail_row && drive wait-idle 60000 && drive shot --overwrite "$SHOTS/2-message.png" &&
    drive click reading_attach_card && { saved_file || true; } &&
    drive wait-idle 60000 && drive shot --overwrite "$SHOTS/3-attachment-saved.png"; then
    drive quit || true
    end_ombrix
    echo "The recipient's window, driven through its automation socket: screenshots in $SHOTS"
    if [ -s "$SAVED" ]; then
      echo "The attachment it saved: $SAVED"
    else
      echo "The window did not save the attachment (see $SHOTS/3-attachment-saved.png)" >&2
    fi
  else
    "$DRIVE" recipient quit >/dev/null 2>&1 || kill "$OMBRIX_PID" 2>/dev/null || true
    end_ombrix
    echo "Ombrix could not be driven (its output: $RUN_DIR/ombrix.log; its GUI log: $RECIPIENT/Client_Data/skerro.log)" >&2
    exit 1
  fi
fi
