#!/usr/bin/env bash
# Builds the fuzz preset (clang-19, libFuzzer, ASan and UBSan, findings fatal) and runs one fuzzer,
# fuzz/<name>_fuzz.cpp, on a working copy of fuzz/<name>_seeds (when there is one) in
# build/fuzz/corpus/<name>, with the dictionary fuzz/<name>.dict (when there is one). Findings (crash-*,
# timeout-*) are written to build/fuzz/. The per-target scripts beside it give their own options.
# Usage: fuzz/run.sh <name> <seconds> [libFuzzer options...]
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:?fuzzer name}
seconds=${2:?seconds}
shift 2
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${name}_fuzz"
corpus=build/fuzz/corpus/$name
mkdir -p "$corpus"
if [ -d "fuzz/${name}_seeds" ]; then cp -n "fuzz/${name}_seeds"/* "$corpus"/; fi
dict=()
if [ -f "fuzz/$name.dict" ]; then dict=(-dict="fuzz/$name.dict"); fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
exec "build/fuzz/fuzz/${name}_fuzz" "$corpus" "${dict[@]}" -max_total_time="$seconds" -rss_limit_mb=4096 \
  -timeout=30 -print_final_stats=1 -artifact_prefix=build/fuzz/ "$@"
