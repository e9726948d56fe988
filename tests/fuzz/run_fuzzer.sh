#!/usr/bin/env bash
# Runs the engine fuzzer for a bounded time over small valid streams and the
# regression corpus of every crash found so far.
#   run_fuzzer.sh FUZZER WORKDIR SECONDS [SEED_MAKER]
# SEED_MAKER adds synthesized streams with syntax ffmpeg does not write.
set -euo pipefail
fuzzer=$1 work=$2 seconds=$3 seed_maker=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work/seeds" "$work/corpus" "$work/artifacts"
if [ -z "$(ls -A "$work/seeds")" ]; then
    i=0
    for opts in "-bf 2 -g 6 -q:v 8" "-bf 0 -g 4 -q:v 3 -intra_vlc 1 -non_linear_quant 1 -qmax 28" \
                "-pix_fmt yuv422p -flags +ildct+ilme -bf 1 -g 5 -alternate_scan 1" "-g 1 -q:v 2"; do
        ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=48x32:rate=25 -t 0.4 \
            -c:v mpeg2video $opts -f mpeg2video "$work/seed.m2v"
        # Header: ratio (little-endian), cut seed, output mode (bit 2: announce the next sample; bit 3: the
        # size mode); then the stream.
        for header in '\xc8\x00\x07\x31\x01' '\x64\x00\x10\x00\x00' '\x2c\x01\x55\x02\x03' '\x96\x00\x33\x04\x05' \
                      '\xc8\x00\x21\x07\x0c' '\x2c\x01\x43\x11\x09'; do
            { printf "$header"; cat "$work/seed.m2v"; } > "$work/seeds/seed$i"
            i=$((i + 1))
        done
    done
    rm -f "$work/seed.m2v"
    [ -z "$seed_maker" ] || "$seed_maker" "$work/seeds"
fi
# First every regression input once, then new exploration for the time given.
"$fuzzer" -runs=0 "$here/regressions"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$work/seeds" "$here/regressions"
