#!/usr/bin/env bash
# The benchmark (not a test): a whole vellumget fetch against a whole curl
# HTTPS fetch from nginx, side by side in one run, and how one vellumd scales
# with the clients at once. Installs what it needs. Options go to bench.py
# (bench/bench.py --help lists the counts).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"

sudo=()
if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
missing=()
for p in nginx-light curl openssl python3 time; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

"$root/scripts/build.sh" "$root/build/bench" -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF
exec python3 "$root/bench/bench.py" --bin "$root/build/bench/bin" "$@"
