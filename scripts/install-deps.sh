#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing; then, when npm
# is there, the MCP SDK that kelvo-mcp's SDK client test runs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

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
  nginx-light tinyproxy wrk socat  # benchmarks: upstream, peer, load, tunnel opener
  libimobiledevice-utils  # test clients of the fake device only; nothing of it is linked
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]}; run this script as root to install them" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# One folder per user, shared by every checkout and build (kelvo-mcp/tests/sdk_client_test.py
# looks there); installed again only when the pinned package.json changes.
if command -v npm >/dev/null && command -v node >/dev/null; then
  sdk="${XDG_CACHE_HOME:-$HOME/.cache}/kelvo/mcp-sdk"
  pinned="$root/kelvo-mcp/tests/sdk/package.json"
  if ! cmp -s "$pinned" "$sdk/package.json" || [ ! -d "$sdk/node_modules" ]; then
    echo "installing the MCP SDK into $sdk" >&2
    mkdir -p "$sdk"
    cp "$pinned" "$sdk/package.json"
    if ! (cd "$sdk" && npm install --no-audit --no-fund --loglevel=error >/dev/null); then
      rm -f "$sdk/package.json"  # tried again next time
      echo "npm install of the MCP SDK failed" >&2
      exit 1
    fi
  fi
fi
