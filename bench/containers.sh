#!/usr/bin/env bash
# Times the container path against the elementary path on the same video:
# 20-second SD and HD streams (bench/streams.sh) as they are, in a program
# stream (dvd) and in a transport stream, each with MP2 audio; ratio 2, on one
# thread and on the tool's default threads. Prints a markdown table of the
# median wall-clock seconds of five runs, the container path's extra time,
# and the peak RSS (GNU time's maximum resident set size).
#   bench/containers.sh   (TOOL=path/to/mpeg2requant: another build)
set -euo pipefail
[ -z "${TOOL:-}" ] || TOOL=$(realpath "$TOOL")
cd "$(dirname "$0")/.."
tool=${TOOL:-$PWD/build/mpeg2requant}
[ -x "$tool" ] || { echo "build the tool first (build/mpeg2requant)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time)" >&2; exit 1; }
streams=build/bench-streams work=build/bench-containers
mkdir -p "$work"
bench/streams.sh "$streams" 20
for name in sd576i hd1080i; do
    video="$streams/$name-20s.m2v"
    for kind in vob ts; do
        out="$work/$name.$kind"
        [ -s "$out" ] && continue
        format=$([ "$kind" = vob ] && echo dvd || echo mpegts)
        ffmpeg -nostdin -hide_banner -loglevel error -y -fflags +genpts -f mpegvideo -r 25 -i "$video" -f lavfi -t 20 \
            -i sine=frequency=440:sample_rate=48000 -map 0 -map 1 -c:v copy -c:a mp2 -f "$format" "$out.tmp"
        mv "$out.tmp" "$out"
    done
done

measure() { # INPUT OUTPUT THREADS... -> "median-seconds peak-KiB"; fails when the tool does
    local in=$1 out=$2 runs=()
    shift 2
    for _ in 1 2 3 4 5; do
        rm -f "$out"
        /usr/bin/time -f '%e %M' -o "$work/time.txt" "$tool" -q -r 2 "$@" "$in" "$out" ||
            { echo "the tool failed on $in" >&2; return 1; }
        runs+=("$(cat "$work/time.txt")")
    done
    printf '%s\n' "${runs[@]}" | sort -n | awk 'NR == 3 { s = $1 } { if ($2 > m) m = $2 } END { print s, m }'
}

printf '| input | threads | elementary s | program stream s | transport stream s | PS extra | TS extra | RSS MiB (es / ps / ts) |\n'
printf '|---|---|---|---|---|---|---|---|\n'
for name in sd576i hd1080i; do
    for threads in 1 default; do
        option=$([ "$threads" = 1 ] && echo "--threads 1" || true)
        m=$(measure "$streams/$name-20s.m2v" "$work/out.m2v" $option)
        read -r es es_kib <<< "$m"
        m=$(measure "$work/$name.vob" "$work/out.vob" $option)
        read -r ps ps_kib <<< "$m"
        m=$(measure "$work/$name.ts" "$work/out.ts" $option)
        read -r ts ts_kib <<< "$m"
        awk -v n="$name" -v t="$threads" -v es="$es" -v ps="$ps" -v ts="$ts" -v a="$es_kib" -v b="$ps_kib" -v c="$ts_kib" \
            'BEGIN { printf "| %s | %s | %.2f | %.2f | %.2f | %+.0f%% | %+.0f%% | %.1f / %.1f / %.1f |\n",
                     n, t, es, ps, ts, 100 * (ps / es - 1), 100 * (ts / es - 1), a / 1024, b / 1024, c / 1024 }'
    done
done
