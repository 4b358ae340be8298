#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Only what is
# missing is installed, so a second run costs about a second.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config ca-certificates time lld
  libboost1.81-dev libboost-url1.81-dev   # never libboost-dev: 1.74 conflicts
  libssl-dev nlohmann-json3-dev libsimdjson-dev libfmt-dev libexpected-dev
  libre2-dev libcurl4-openssl-dev
  libzxing-dev libzbar-dev libstb-dev qrencode python3-pil
  libgtest-dev libgmock-dev faketime
  python3 python3-pytest python3-websockets python3-aiosmtpd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
