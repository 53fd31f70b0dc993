#!/usr/bin/env bash
# A bounded fuzz run seeded with the test media (files under 64 KiB).
#
#   smoke.sh FUZZER MEDIA_DIR CORPUS_DIR SECONDS
set -euo pipefail
fuzzer=$1
media=$2
corpus=$3
seconds=$4
rm -rf "$corpus"
mkdir -p "$corpus"
find "$media" -maxdepth 1 -type f -size -64k ! -name '*.json' -exec cp {} "$corpus/" \;
"$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=65536 \
          -seed=1 -print_final_stats=1 "$corpus" 2>&1 | tail -25
