#!/usr/bin/env bash
# Builds the request decoder's fuzz target and runs it for a bounded time.
#
#   fuzz/run.sh [seconds]          (default 60)
#
# Environment: FUZZ_BUILD (build directory, default build-fuzz),
# FUZZ_OUT (working corpus and crash files, default fuzz-out), both
# relative to the repository root.  The committed inputs in fuzz/corpus are
# read, never written: new inputs go to $FUZZ_OUT/corpus.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${FUZZ_BUILD:-build-fuzz}
out=${FUZZ_OUT:-fuzz-out}
cd "$root"

cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target resp_decode_fuzzer

mkdir -p "$out/corpus"
"$build/resp_decode_fuzzer" "$out/corpus" fuzz/corpus \
  -dict=fuzz/resp.dict \
  -max_total_time="$seconds" \
  -max_len=4096 \
  -timeout=10 \
  -rss_limit_mb=2048 \
  -artifact_prefix="$out/" \
  -print_final_stats=1
