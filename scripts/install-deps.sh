#!/usr/bin/env bash
# Installs the Debian 12 packages the daemon and its tests need.
# Idempotent: only packages that are missing are installed.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  build-essential cmake make pkg-config
  libboost-system-dev libboost-thread-dev libboost-program-options-dev
  libboost-date-time-dev libboost-filesystem-dev libboost-regex-dev
  libssl-dev openssl
  libthrift-dev thrift-compiler
  libjsoncpp-dev
  libmemcached-dev memcached
  libcurl4-openssl-dev
  libloki-dev
  libmodbus-dev
  libsqlite3-dev sqlite3 libsqlitecpp-dev
  redis-server redis-tools libhiredis-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcap2-bin python3 python3-thrift python3-websockets ser2net libmuparser-dev clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
