#!/usr/bin/env bash
# Runs the container fuzzer for a bounded time over small transport and
# program streams of the kinds the container tests make, and the regression
# corpus of every crash found so far.
#   run_container_fuzzer.sh FUZZER WORKDIR SECONDS
set -euo pipefail
fuzzer=$1 work=$2 seconds=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work/seeds" "$work/corpus" "$work/artifacts" "$here/container_regressions"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
if [ -z "$(ls -A "$work/seeds")" ]; then
    src="-f lavfi -i testsrc2=size=48x32:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000"
    video="-c:v mpeg2video -bf 2 -g 6 -q:v 6"
    # Header: container (0: 188-byte packets, 1: 192, 2: program stream), ratio step, size target, piece seed.
    ff $src -t 0.6 -map 0 -map 1 $video -c:a mp2 -f mpegts "$work/plain.ts"
    ff $src -t 0.6 -map 0 -map 1 $video -c:a mp2 -output_ts_offset 95443.5 -f mpegts "$work/wrap.ts"
    ff $src -t 0.6 -map 0 -map 0 -map 1 $video -c:v:1 mpeg1video -c:a ac3 -f mpegts "$work/two.ts"
    ff $src -t 0.6 -map 0 -map 1 $video -c:a ac3 -mpegts_m2ts_mode 1 -f mpegts "$work/clip.m2ts"
    ff $src -t 0.4 -map 0 -map 1 $video -c:a mp2 -mpegts_start_pid 0x200 -mpegts_pmt_start_pid 0x1200 \
        -mpegts_service_id 9 -f mpegts "$work/second.ts"
    cat "$work/plain.ts" "$work/second.ts" > "$work/joined.ts"
    ff $src -t 0.6 -map 0 -map 1 -map 1 $video -c:a:0 ac3 -c:a:1 pcm_dvd -f dvd "$work/dvd.vob"
    ff $src -t 0.6 -map 0 -map 0 -map 1 $video -c:v:1 mpeg1video -c:a mp2 -f vob "$work/mixed.vob"
    ff $src -t 0.6 -map 0 -map 1 $video -c:a mp2 -f mpeg "$work/system.mpg"
    i=0
    for f in plain.ts wrap.ts joined.ts two.ts clip.m2ts dvd.vob mixed.vob system.mpg; do
        case $f in *.m2ts) kind='\x01' ;; *.ts) kind='\x00' ;; *) kind='\x02' ;; esac
        for rest in '\x19\x00\x07' '\x00\x00\x00' '\x32\x80\x21' '\x05\x30\x44'; do
            { printf "$kind$rest"; cat "$work/$f"; } > "$work/seeds/seed$i"
            i=$((i + 1))
        done
        rm -f "$work/$f"
    done
    rm -f "$work/second.ts"
fi
"$fuzzer" -runs=0 "$here/container_regressions"
exec "$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=262144 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$work/seeds" "$here/container_regressions"
