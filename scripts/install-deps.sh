#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev openssl ca-certificates
  libnghttp2-dev nghttp2-client nghttp2-server
  python3-h2 python3-websockets  # test peers: HTTP/2 and WebSocket servers and clients
  zlib1g-dev libbrotli-dev libzstd-dev
  libre2-dev nlohmann-json3-dev libplist-dev libcli11-dev libspdlog-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  curl python3
  nginx-light tinyproxy wrk
  libimobiledevice-utils  # test clients of the fake device only; nothing of it is linked
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}; run this script as root to install them" >&2
  exit 1
fi

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
