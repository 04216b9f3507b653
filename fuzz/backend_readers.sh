#!/usr/bin/env bash
# Builds the fuzz preset and runs the fuzzer of the backend commands' readers of page input: decode_base64
# (the picture texts) or codes (sheet and link codes, picture names, the addresses of open_site), on a
# working copy of its seeds.
# Usage: fuzz/backend_readers.sh decode_base64|codes [seconds] [libFuzzer options...]   (default 300 s)
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?decode_base64 or codes}
seconds=${2:-300}
shift 2 || shift || true
exec fuzz/run.sh "$target" "$seconds" -max_len=65536 "$@"
