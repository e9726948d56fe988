#!/usr/bin/env bash
# Sizes and PSNR of the requantized streams: for each stream, the output size
# at ratios 1, 1.5, 2 and 3 as a fraction of the input, and the PSNR of the
# decoded output against the decoded input (ffmpeg's psnr filter, average).
#   bench/quality.sh [STREAM...]   (default: the oracle tests' streams in build/test-streams)
set -euo pipefail
cd "$(dirname "$0")/.."
tool=build/mpeg2requant
work=build/quality
mkdir -p "$work"
[ $# -gt 0 ] || set -- $(ls build/test-streams/*.m2v | grep -v cli_small)
printf '| stream | input bytes | size at 1 | 1.5 | 2 | 3 | PSNR at 1 | 1.5 | 2 | 3 |\n|---|---|---|---|---|---|---|---|---|---|\n'
for in in "$@"; do
    name=$(basename "$in" .m2v)
    in_bytes=$(stat -c %s "$in")
    sizes="" psnrs=""
    for ratio in 1 1.5 2 3; do
        out="$work/$name-$ratio.m2v"
        "$tool" -q --ratio "$ratio" "$in" "$out"
        sizes+=$(awk -v o="$(stat -c %s "$out")" -v i="$in_bytes" 'BEGIN { printf " %.3f |", o / i }')
        p=$(bench/psnr.sh "$in" "$out")
        psnrs+=$(awk -v p="$p" 'BEGIN { if (p == "inf") printf " inf |"; else printf " %.2f |", p }')
    done
    printf '| %s | %s |%s%s\n' "$name" "$in_bytes" "$sizes" "$psnrs"
done
