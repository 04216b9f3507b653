#!/usr/bin/env bash
# Builds the fuzz preset (clang-19, libFuzzer, ASan and UBSan, findings fatal) and runs every target,
# fuzz/<name>_fuzz.cpp, once over each of its seeds in fuzz/<name>_seeds. A target that does not build,
# has no seeds, or crashes, leaks or times out on a seed fails the check; its output is shown. With a
# number of seconds it then fuzzes each target that long from a copy of its seeds (findings fail too).
# CI runs it after scripts/test (.ci/run).
# Usage: fuzz/check_seeds.sh [seconds per target]        (default 0: the seeds only)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-0}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
options=(-max_len=1048576 -rss_limit_mb=4096 -timeout=60)
failed=()
for source in fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  program=build/fuzz/fuzz/${name}_fuzz
  seeds=fuzz/${name}_seeds
  if [ ! -d "$seeds" ] || [ -z "$(ls -A "$seeds")" ]; then
    echo "FAIL $name: no seeds in $seeds"
    failed+=("$name")
    continue
  fi
  log=$work/$name.log
  if ! "$program" -runs=0 "${options[@]}" -artifact_prefix="$work/$name-" "$seeds" >"$log" 2>&1; then
    echo "FAIL $name: a seed failed"
    tail -n 60 "$log"
    failed+=("$name")
    continue
  fi
  echo "ok   $name: $(ls "$seeds" | wc -l) seeds"
  if [ "$seconds" -gt 0 ]; then
    mkdir "$work/$name"
    cp "$seeds"/* "$work/$name"/
    dict=()
    if [ -f "fuzz/$name.dict" ]; then dict=(-dict="fuzz/$name.dict"); fi
    if ! "$program" "$work/$name" "${dict[@]}" "${options[@]}" -max_total_time="$seconds" \
      -artifact_prefix="$work/$name-" >"$log" 2>&1; then
      echo "FAIL $name: a finding in $seconds s of fuzzing"
      tail -n 60 "$log"
      failed+=("$name")
    fi
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]}"
  exit 1
fi
echo "every fuzz target builds and runs its seeds"
