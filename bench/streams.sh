#!/usr/bin/env bash
# Makes the benchmark streams with ffmpeg (once; cached in the given folder):
# 720x576 interlaced at 8 Mbit/s and 1920x1080 interlaced at 25 Mbit/s, 4:2:0, GOP 12 with B pictures, and the
# 1920x1080 one again from a noisy source (dense coefficients, as in grainy broadcast video).
#   streams.sh DIR [SECONDS]
set -euo pipefail
dir=$1 seconds=${2:-20}
mkdir -p "$dir"
make_stream() {
    local name=$1 size=$2 rate=$3 maxrate=$4 bufsize=$5 filter=${6:+,$6}
    local out="$dir/$name-${seconds}s.m2v"
    [ -s "$out" ] && return 0
    ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=$size:rate=25$filter" -t "$seconds" \
        -c:v mpeg2video -pix_fmt yuv420p -flags +ildct+ilme -top 1 -b:v "$rate" -maxrate "$maxrate" \
        -bufsize "$bufsize" -g 12 -bf 2 -f mpeg2video "$out.tmp"
    mv "$out.tmp" "$out"
}
make_stream sd576i 720x576 8M 9M 1835k
make_stream hd1080i 1920x1080 25M 28M 7340k
make_stream noisy1080i 1920x1080 25M 28M 7340k noise=alls=30:allf=t
