#!/usr/bin/env bash
# Fuzzes one target of libvek/fuzz for a while (default 300 s):
#   bash scripts/fuzz.sh <wire|record|config|identity|...> [seconds] [more libFuzzer options]
# Installs clang 16 and libc++ 16 when missing, builds build/fuzz with
# libFuzzer, ASan and UBSan, and fuzzes from a copy of the seed corpus in
# build/fuzz/corpus/<target>. An input that finds a fault is written to
# build/fuzz/crash-*: keep it under libvek/fuzz/crashes/<target>/ so that the
# ordinary test Fuzz.<target> replays it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: fuzz.sh <target> [seconds] [libFuzzer options...]}
seconds=${2:-300}
shift $(( $# < 2 ? $# : 2 ))

# Only fuzzing needs these, so the ordinary install leaves them out.
"$root/scripts/install-deps.sh" clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev

build=$root/build/fuzz
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/libvek/fuzz/libfuzzer.cmake"
cmake --build "$build" --target "vek_fuzz_$target" -j "${FUZZ_JOBS:-4}"

corpus=$build/corpus/$target
mkdir -p "$corpus"
for seed in "$root/libvek/fuzz/corpus/$target"/*; do
  [ -e "$corpus/$(basename "$seed")" ] || cp "$seed" "$corpus"/
done
seeds=("$corpus")
if [ -d "$root/libvek/fuzz/crashes/$target" ]; then seeds+=("$root/libvek/fuzz/crashes/$target"); fi

cd "$build"
# The file-reading targets write each input to a scratch file: on tmpfs that
# costs a few times less than on disk.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "$build/fuzz/vek_fuzz_$target" -max_total_time="$seconds" "$@" "${seeds[@]}"
