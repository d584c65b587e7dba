#!/usr/bin/env bash
# The main job: build, serve a page with vellumd from a scratch directory
# with the default stack configuration, fetch it with vellumget by the
# printed destination hash, show it, and stop the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build/demo" -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF
bin=$root/build/demo/bin

scratch=$(mktemp -d /tmp/vellum-demo-XXXXXX)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
cp -r "$root/scripts/demo-site/." "$scratch/"
cd "$scratch"

echo "== smoke check (expects revision 1.5 of the stack library)"
"$bin/smoke" || true

echo "== starting vellumd in $scratch"
"$bin/vellumd" -c "" 2>server.log &
server=$!
hash=
for _ in $(seq 1 100); do
  hash=$(sed -n 's/^DEST_HASH=\([0-9a-f]\{32\}\)$/\1/p' server.log)
  [ -n "$hash" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
cat server.log
if [ -z "$hash" ]; then echo "vellumd did not start" >&2; exit 1; fi

echo "== vellumget -c \"\" $hash:/page/index.qm"
"$bin/vellumget" -c "" -t 10 "$hash:/page/index.qm"
echo "== server log"
cat server.log
