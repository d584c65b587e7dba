#!/usr/bin/env bash
# The benchmark (not a test): a whole vellumget fetch against a whole curl
# HTTPS fetch from nginx, side by side in one run, and how one vellumd scales
# with the clients at once. Installs what it needs. Options go to bench.py
# (bench/bench.py --help lists the counts).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" nginx-light curl openssl python3 time

"$root/scripts/build.sh" "$root/build/bench" -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF
exec python3 "$root/bench/bench.py" --bin "$root/build/bench/bin" "$@"
