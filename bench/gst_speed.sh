#!/usr/bin/env bash
# Times the GStreamer element against the tool on one thread, fed the same
# 64 KiB samples at ratio 2 (filesrc blocksize=65536 against --chunk 65536
# --threads 1), as whole processes: the median wall-clock seconds of five runs
# each, and the element's pipeline with identity in its place, which is what
# GStreamer itself costs. The element's output must be the tool's bytes.
#   bench/gst_speed.sh [STREAM...]   (default: the streams of bench/streams.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
tool=build/mpeg2requant
plugin=build/src/gst/libgstmpeg2requant.so
[ -x "$tool" ] && [ -f "$plugin" ] || { echo "build the tool and the element first" >&2; exit 1; }
work=build/bench-gst
mkdir -p "$work"
export GST_PLUGIN_PATH=$PWD/build/src/gst GST_REGISTRY=$PWD/$work/registry.bin
gst-inspect-1.0 mpeg2requant >/dev/null
if [ $# -eq 0 ]; then
    bench/streams.sh build/bench-streams 20
    set -- build/bench-streams/sd576i-20s.m2v build/bench-streams/hd1080i-20s.m2v
fi

median() { # command... -> median wall-clock seconds of five runs
    local t0 t1 times=()
    for _ in 1 2 3 4 5; do
        t0=$(date +%s.%N)
        "$@" >/dev/null 2>&1
        t1=$(date +%s.%N)
        times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
    done
    printf '%s\n' "${times[@]}" | sort -g | sed -n 3p
}

pipeline() { # INPUT ELEMENT OUTPUT
    gst-launch-1.0 -q filesrc location="$1" blocksize=65536 ! \
        capsfilter caps=video/mpeg,mpegversion=2,systemstream=false ! $2 ! filesink location="$3"
}

printf '%-14s %6s %8s %10s %11s %8s\n' stream MB "tool 1t" "element" "identity" "el/tool"
for in in "$@"; do
    name=$(basename "$in" .m2v)
    t_tool=$(median "$tool" -q --ratio 2 --chunk 65536 --threads 1 "$in" "$work/$name-tool.m2v")
    t_element=$(median pipeline "$in" "mpeg2requant ratio=2" "$work/$name-element.m2v")
    t_identity=$(median pipeline "$in" identity "$work/$name-identity.m2v")
    cmp -s "$work/$name-tool.m2v" "$work/$name-element.m2v" || { echo "$name: the element's bytes differ" >&2; exit 1; }
    awk -v n="$name" -v mb="$(stat -c %s "$in")" -v t="$t_tool" -v e="$t_element" -v i="$t_identity" \
        'BEGIN { printf "%-14s %6.1f %8.3f %10.3f %11.3f %8.2f\n", n, mb / 1e6, t, e, i, e / t }'
done
