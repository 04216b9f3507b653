#!/usr/bin/env bash
# Builds the fuzz preset (clang-19, libFuzzer, ASan and UBSan) and runs the fuzzer of the bridge's request
# reading on a working copy of fuzz/http_request_seeds with the HTTP dictionary. Inputs may be up to 64 KiB
# from the first run (-len_control=0), so that long fields reach the head limit of the fuzzed reader (16 KiB)
# and bodies its body limit (64 KiB). UBSan findings end the run (halt_on_error).
# Usage: fuzz/http_request.sh [seconds] [libFuzzer options...]        (default 600 seconds)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
exec fuzz/run.sh http_request "$seconds" -max_len=65536 -len_control=0 "$@"
