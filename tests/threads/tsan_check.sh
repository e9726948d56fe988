#!/usr/bin/env bash
# The tool built with ThreadSanitizer, on several threads and feedings: no
# race may be reported, and every output must be the plain tool's on one thread.
#   tsan_check.sh TSAN_TOOL PLAIN_TOOL WORKDIR
set -euo pipefail
tsan=$1 plain=$2 work=$3
mkdir -p "$work"
in=$work/tsan_in.m2v
[ -s "$in" ] || ffmpeg -nostdin -hide_banner -loglevel error -y -threads 1 -f lavfi \
    -i testsrc2=size=720x576:rate=25 -t 2 -c:v mpeg2video -threads 1 -flags +ildct+ilme -bf 2 -g 12 -q:v 4 \
    -f mpeg2video "$in"
export TSAN_OPTIONS="halt_on_error=1 exitcode=66"
for feeding in "" "--chunk 1000000" "--chunk 30000 --random-chunks 9"; do
    for ratio in 1 2; do
        # shellcheck disable=SC2086
        "$plain" -q --threads 1 -r $ratio $feeding "$in" "$work/tsan_one.m2v"
        for threads in 2 7; do
            # shellcheck disable=SC2086
            "$tsan" -q --threads $threads -r $ratio $feeding "$in" "$work/tsan_many.m2v"
            if ! cmp -s "$work/tsan_one.m2v" "$work/tsan_many.m2v"; then
                echo "different output on $threads threads, ratio $ratio, feeding '$feeding'" >&2
                exit 1
            fi
        done
    done
done
echo "no race reported; outputs identical"
