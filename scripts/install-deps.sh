#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, and those named
# on the command line (scripts/fuzz.sh names its compiler); safe to run again.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  libsodium-dev libfmt-dev
  libgtest-dev libgmock-dev
  "$@"
)

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
