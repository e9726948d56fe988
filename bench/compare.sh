#!/usr/bin/env bash
# Times the requantizer as a whole process at ratio 2 against ffmpeg's
# single-threaded decode of the same stream, in one run: on one thread
# (--threads 1), on two processors (the tool and the decode both held to
# processors 0 and 1 with taskset) and on all of them (the tool's default
# threads). Every time is the median of five runs, and every run writes a new
# output file. A second table sets the size mode against the ratio mode at the
# same size, on one thread and on all processors, and the ratio mode's
# pictures against a single-threaded re-encode to the same size (PSNR against
# the decoded input).
#   bench/compare.sh [STREAM...]   (default: the streams of bench/streams.sh)
#   (TOOL=path/to/mpeg2requant: another build, an older one say)
set -euo pipefail
[ -z "${TOOL:-}" ] || TOOL=$(realpath "$TOOL")
cd "$(dirname "$0")/.."
tool=${TOOL:-$PWD/build/mpeg2requant}
[ -x "$tool" ] || { echo "build the tool first ($tool)" >&2; exit 1; }
work=build/bench-compare
mkdir -p "$work"
if [ $# -eq 0 ]; then
    bench/streams.sh build/bench-streams 20
    set -- build/bench-streams/sd576i-20s.m2v build/bench-streams/hd1080i-20s.m2v \
        build/bench-streams/noisy1080i-20s.m2v
fi
runs=5
two=()
if command -v taskset >/dev/null && [ "$(nproc --all)" -ge 2 ]; then two=(taskset -c 0,1); fi

seconds() { # [fresh FILE] command... -> median wall-clock seconds of $runs runs (FILE removed before each)
    local fresh= times=()
    if [ "$1" = fresh ]; then fresh=$2; shift 2; fi
    for _ in $(seq "$runs"); do
        [ -z "$fresh" ] || rm -f "$fresh"
        local t0 t1
        t0=$(date +%s.%N)
        "$@" >/dev/null 2>&1
        t1=$(date +%s.%N)
        times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
    done
    printf '%s\n' "${times[@]}" | sort -g | awk '{ t[NR] = $1 } END { printf "%.3f", t[int((NR + 1) / 2)] }'
}

echo "processors: $(nproc); at ratio 2, median of $runs runs; MB/s of input, pictures/s; x: the decode's time over the tool's"
echo "1t: --threads 1; 2p: tool and decode on processors 0 and 1 (taskset), the tool's default threads; all: default threads"
printf '%-16s %6s %5s | %7s %6s %6s %5s | %7s %6s %6s %5s | %7s %6s %6s %5s\n' stream MB pics \
    "1t s" "MB/s" "pic/s" x "2p s" "MB/s" "pic/s" x "all s" "MB/s" "pic/s" x
quality=()
for in in "$@"; do
    name=$(basename "$in" .m2v)
    out="$work/$name-req.m2v"
    enc="$work/$name-enc.m2v"
    size="$work/$name-size.m2v"
    in_bytes=$(stat -c %s "$in")
    frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$in")
    t_dec=$(seconds ffmpeg -nostdin -threads 1 -i "$in" -f null -)
    t_one=$(seconds fresh "$out" "$tool" -q --threads 1 --ratio 2 "$in" "$out")
    t_all=$(seconds fresh "$out" "$tool" -q --ratio 2 "$in" "$out")
    if [ ${#two[@]} -gt 0 ]; then
        t_dec2=$(seconds "${two[@]}" ffmpeg -nostdin -threads 1 -i "$in" -f null -)
        t_two=$(seconds fresh "$out" "${two[@]}" "$tool" -q --ratio 2 "$in" "$out")
    else
        t_dec2=0 t_two=0
    fi
    awk -v n="$name" -v ib="$in_bytes" -v f="$frames" -v td="$t_dec" -v td2="$t_dec2" -v t1="$t_one" -v t2="$t_two" \
        -v ta="$t_all" 'function row(t, d) {
            if (t <= 0) return sprintf("%7s %6s %6s %5s", "-", "-", "-", "-")
            return sprintf("%7.3f %6.0f %6.0f %5.1f", t, ib / 1e6 / t, f / t, d / t)
        }
        BEGIN { printf "%-16s %6.1f %5d | %s | %s | %s\n", n, ib / 1e6, f, row(t1, td), row(t2, td2), row(ta, td) }'

    out_bytes=$(stat -c %s "$out")
    percent=$(awk -v o="$out_bytes" -v i="$in_bytes" 'BEGIN { printf "%.1f", 100 * o / i }')
    t_size=$(seconds fresh "$size" "$tool" -q --threads 1 --size "$percent%" "$in" "$size")
    t_size_all=$(seconds fresh "$size" "$tool" -q --size "$percent%" "$in" "$size")
    rate=$(ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 "$in")
    kbps=$(awk -v b="$out_bytes" -v f="$frames" -v r="$rate" 'BEGIN { split(r, q, "/"); printf "%d", b * 8 / (f / (q[1] / q[2])) / 1000 }')
    t_enc=$(seconds fresh "$enc" ffmpeg -nostdin -y -threads 1 -i "$in" -c:v mpeg2video -threads 1 -b:v "${kbps}k" \
        -maxrate "${kbps}k" -bufsize "$((kbps * 2))k" -g 12 -bf 2 -flags +ildct+ilme -f mpeg2video "$enc")
    quality+=("$(awk -v n="$name" -v ib="$in_bytes" -v ob="$out_bytes" -v sb="$(stat -c %s "$size")" -v t1="$t_one" \
        -v ts="$t_size" -v tsa="$t_size_all" -v ta="$t_all" -v te="$t_enc" -v pr="$(bench/psnr.sh "$in" "$out")" \
        -v ps="$(bench/psnr.sh "$in" "$size")" -v pe="$(bench/psnr.sh "$in" "$enc")" \
        'BEGIN { printf "%-16s %6.3f %9.2f | %6.3f %7.3f %6.2f %7.3f %6.2f %9.2f | %7.3f %9.2f %6.1f\n", n, ob / ib, pr, sb / ib, ts, t1 / ts, tsa, ta / tsa, ps, te, pe, te / t1 }')")
done
echo
echo "ratio 2 against the size mode at the ratio mode's size (speed: the ratio mode's time over the size mode's, on one"
echo "thread and on all processors), and against a single-threaded re-encode to that size"
printf '%-16s %6s %9s | %6s %7s %6s %7s %6s %9s | %7s %9s %6s\n' stream out/in "PSNR req" size "1t s" speed "all s" \
    speed "PSNR size" "enc s" "PSNR enc" "enc/1t"
printf '%s\n' "${quality[@]}"
