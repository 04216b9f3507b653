#!/usr/bin/env bash
# Builds the fuzz preset (clang-19, libFuzzer, ASan and UBSan, findings fatal) and runs one of the tracing
# fuzzers: `options` (the options reader, each record traced; seeds fuzz/trace_options_seeds and the
# dictionary fuzz/trace_options.dict) or `image` (the vectoriser on images up to 47 x 47 and settings drawn
# from the bytes, each type's edges among them; inputs up to the largest image from the first run).
# Findings (crash-*, timeout-*) are written to build/fuzz/.
# Usage: fuzz/trace.sh options|image [seconds] [libFuzzer options...]        (default 300 seconds)
set -euo pipefail
cd "$(dirname "$0")/.."
which=${1:?options or image}
seconds=${2:-300}
shift $(($# < 2 ? $# : 2))
case "$which" in
  options) extra=() ;;
  image) extra=(-max_len=9000 -len_control=0) ;;
  *) echo "usage: fuzz/trace.sh options|image [seconds]" >&2; exit 2 ;;
esac
exec fuzz/run.sh "trace_$which" "$seconds" "${extra[@]}" "$@"
