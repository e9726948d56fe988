#!/usr/bin/env bash
# Times the requantizer as a whole process against ffmpeg's single-threaded
# decode of the same stream and against a single-threaded re-encode to the
# size the requantizer reached, and compares the PSNR of both results with
# the decoded input. The tool runs as users run it (its default threads)
# and on one thread; every run writes a new output file.
#   bench/compare.sh [STREAM...]   (default: the streams of bench/streams.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
tool=build/mpeg2requant
[ -x "$tool" ] || { echo "build the tool first (build/mpeg2requant)" >&2; exit 1; }
work=build/bench-compare
mkdir -p "$work"
if [ $# -eq 0 ]; then
    bench/streams.sh build/bench-streams 20
    set -- build/bench-streams/sd576i-20s.m2v build/bench-streams/hd1080i-20s.m2v
fi

seconds() { # [fresh FILE] command... -> wall-clock seconds of the best of three runs (FILE removed before each)
    local best= fresh=
    if [ "$1" = fresh ]; then fresh=$2; shift 2; fi
    for _ in 1 2 3; do
        [ -z "$fresh" ] || rm -f "$fresh"
        local t0 t1
        t0=$(date +%s.%N)
        "$@" >/dev/null 2>&1
        t1=$(date +%s.%N)
        best=$(awk -v a="$t0" -v b="$t1" -v best="$best" 'BEGIN { d = b - a; print (best == "" || d < best) ? d : best }')
    done
    printf '%.3f' "$best"
}

echo "processors: $(nproc); the tool uses one thread more than the processors (at most 16); 1t: the tool with --threads 1"
printf '%-14s %6s %7s %7s %8s %8s %8s %8s %8s %8s %6s %9s %9s\n' stream "MB" "tool s" "1t s" "decode s" "encode s" \
    "dec/tool" "enc/tool" "dec/1t" "enc/1t" "out/in" "PSNR req" "PSNR enc"
for in in "$@"; do
    name=$(basename "$in" .m2v)
    out="$work/$name-req.m2v"
    enc="$work/$name-enc.m2v"
    t_tool=$(seconds fresh "$out" "$tool" -q --ratio 2 "$in" "$out")
    t_one=$(seconds fresh "$out" "$tool" -q --threads 1 --ratio 2 "$in" "$out")
    t_dec=$(seconds ffmpeg -nostdin -threads 1 -i "$in" -f null -)
    in_bytes=$(stat -c %s "$in")
    out_bytes=$(stat -c %s "$out")
    frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$in")
    rate=$(ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 "$in")
    kbps=$(awk -v b="$out_bytes" -v f="$frames" -v r="$rate" 'BEGIN { split(r, q, "/"); printf "%d", b * 8 / (f / (q[1] / q[2])) / 1000 }')
    t_enc=$(seconds fresh "$enc" ffmpeg -nostdin -y -threads 1 -i "$in" -c:v mpeg2video -threads 1 -b:v "${kbps}k" \
        -maxrate "${kbps}k" -bufsize "$((kbps * 2))k" -g 12 -bf 2 -flags +ildct+ilme -f mpeg2video "$enc")
    awk -v n="$name" -v ib="$in_bytes" -v ob="$out_bytes" -v tt="$t_tool" -v t1="$t_one" -v td="$t_dec" -v te="$t_enc" \
        -v pr="$(bench/psnr.sh "$in" "$out")" -v pe="$(bench/psnr.sh "$in" "$enc")" \
        'BEGIN { printf "%-14s %6.1f %7.3f %7.3f %8.3f %8.3f %8.1f %8.1f %8.1f %8.1f %6.3f %9.2f %9.2f\n", n, ib / 1e6, tt, t1, td, te, td / tt, te / tt, td / t1, te / t1, ob / ib, pr, pe }'
done
