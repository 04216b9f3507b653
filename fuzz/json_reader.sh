#!/usr/bin/env bash
# Builds the fuzz preset (clang-19, libFuzzer, ASan and UBSan, findings fatal) and runs the JSON reader's
# fuzzer on a working copy of fuzz/json_reader_seeds with the JSON dictionary. Inputs may be up to 64 KiB
# from the first run (-len_control=0: libFuzzer would otherwise keep them near the longest seed, a few
# kilobytes), so that nesting, long strings and wide objects reach the reader's bounds.
# Usage: fuzz/json_reader.sh [seconds] [libFuzzer options...]        (default 300 seconds)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
shift || true
exec fuzz/run.sh json_reader "$seconds" -max_len=65536 -len_control=0 "$@"
