#!/usr/bin/env bash
# Installs the Debian packages the build, tests and benchmarks need.
# Idempotent: does nothing when everything is present; runs apt-get update once otherwise.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev openssl
  libargon2-dev argon2
  zlib1g-dev libzip-dev
  libsqlite3-dev sqlite3
  nlohmann-json3-dev
  libcurl4-openssl-dev
  libmd4c-dev
  libsdl2-dev libsdl2-image-dev libfreetype-dev libharfbuzz-dev libstb-dev libmpg123-dev
  libjpeg62-turbo-dev libpng-dev  # real encoders for the theme image fuzz seeds (test builds only)
  fonts-dejavu-core fonts-liberation fonts-wqy-zenhei python3-fonttools
  xvfb xauth
  libx11-dev  # the road tests close a window as its title bar does (WM_DELETE_WINDOW)
  zenity  # the window's file chooser (Choose files, Choose folder, Save)
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Another package manager (another clone's deps step, an unattended upgrade)
# may hold apt's locks: wait for it rather than fail.
LOCK_WAIT=${OMBRIX_APT_LOCK_WAIT:-600}
apt_get() {
  local t0=$SECONDS err
  err=$(mktemp)
  while :; do
    if $SUDO apt-get -o DPkg::Lock::Timeout="$LOCK_WAIT" "$@" 2> >(tee "$err" >&2); then
      rm -f "$err"
      return 0
    fi
    # apt-get update takes the lists lock without waiting on older apt.
    if grep -qE 'Could not get lock|Unable to lock|is held by process' "$err" && ((SECONDS - t0 < LOCK_WAIT)); then
      echo "deps: apt is locked by another package manager; waiting" >&2
      sleep 5
      continue
    fi
    rm -f "$err"
    return 1
  done
}
apt_get update -q
apt_get install -y -q --no-install-recommends "${missing[@]}"
