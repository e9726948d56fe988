#!/usr/bin/env bash
# The tool built with ThreadSanitizer, on several threads and feedings, in the
# ratio and the size mode, on a bare stream and through the container module:
# no race may be reported, and every output must be the plain tool's on one
# thread (for Matroska, whose muxer writes fresh track UIDs every run, its
# video stream).
#   tsan_check.sh TSAN_TOOL PLAIN_TOOL WORKDIR
set -euo pipefail
tsan=$1 plain=$2 work=$3
mkdir -p "$work"
ffmpeg=(ffmpeg -nostdin -hide_banner -loglevel error -y -threads 1)
in=$work/tsan_in.m2v
[ -s "$in" ] || "${ffmpeg[@]}" -f lavfi -i testsrc2=size=720x576:rate=25 -t 2 -c:v mpeg2video -threads 1 \
    -flags +ildct+ilme -bf 2 -g 12 -q:v 4 -f mpeg2video "$in"
mkv=$work/tsan_in.mkv
[ -s "$mkv" ] || "${ffmpeg[@]}" -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2 \
    -c:v mpeg2video -threads 1 -bf 2 -g 12 -q:v 4 -c:a mp2 -f matroska "$mkv"
export TSAN_OPTIONS="halt_on_error=1 exitcode=66"

# Runs both tools with the options on threads 2 and 7 and compares the
# outputs, after `extract` (a command taking a file and writing what to
# compare to standard output).
check() {
    local input=$1 suffix=$2 extract=$3
    shift 3
    "$plain" -q --threads 1 "$@" "$input" "$work/tsan_one.$suffix"
    for threads in 2 7; do
        "$tsan" -q --threads $threads "$@" "$input" "$work/tsan_many.$suffix"
        if ! cmp -s <($extract "$work/tsan_one.$suffix") <($extract "$work/tsan_many.$suffix"); then
            echo "different output on $threads threads with '$*' from $input" >&2
            exit 1
        fi
    done
}
video() { "${ffmpeg[@]}" -i "$1" -map 0:v -c copy -f mpeg2video -; }

for feeding in "" "--chunk 1000000" "--chunk 30000 --random-chunks 9"; do
    for ratio in 1 2; do
        # shellcheck disable=SC2086
        check "$in" m2v cat -r $ratio $feeding
    done
done
for target in "--size 60%" "--bitrate 2M"; do
    # shellcheck disable=SC2086
    check "$in" m2v cat $target
done
for mode in "-r 2" "--size 60%"; do
    # shellcheck disable=SC2086
    check "$mkv" mkv video $mode
done
echo "no race reported; outputs identical"
