#!/usr/bin/env bash
# What survives of the user's files: makes awkward real-world files with
# ffmpeg and counts, with ffprobe, what a build of the tool keeps of them.
#   bench/faithfulness.sh [TOOL] [WORKDIR]
# One line per case: what was measured, the input's figure and the output's.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool=$(realpath "${1:-$here/../build/mpeg2requant}")
work=${2:-/tmp/mpeg2requant-faithfulness}
mkdir -p "$work"
cd "$work" || exit 1
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
src="-f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000"
video="-c:v mpeg2video -b:v 6M -bf 2 -g 12"
report() { printf '%-58s %14s %14s\n' "$1" "$2" "$3"; }
packets() {  # packets of the streams ffprobe selects with $2
    ffprobe -v error -select_streams "$2" -show_entries packet=pts -of csv=p=0 "$1" 2>/dev/null | wc -l
}
# As the file holds it, 0 to 2^33 - 1 (ffprobe takes the wrap back before the start).
first_pts() {
    ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 "$1" | head -1 |
        awk -F, '{printf "%.0f\n", ($1 + 8589934592) % 8589934592}'
}
# program_mux_rate of the first pack header (50 bytes/s units).
mux_rate() { od -An -tu1 -j10 -N3 "$1" | awk '{print int(($1 * 65536 + $2 * 256 + $3) / 4)}'; }
# DVD navigation packs: 2048-byte packs that hold private stream 2 (PCI and DSI).
nav_packs() {
    python3 -c 'import sys; d = open(sys.argv[1], "rb").read()
print(sum(1 for i in range(0, len(d), 2048) if b"\0\0\1\xbf" in d[i:i + 64]))' "$1"
}
run() { "$tool" -q "$@" >/dev/null 2>"$work/last.err"; echo $?; }

# A DVD-style program stream: LPCM, AC-3 and MP2 beside the video, 30 s.
[ -s dvd.vob ] || ff $src -t 30 -map 0 -map 1 -map 1 -map 1 $video -c:a:0 pcm_dvd -c:a:1 ac3 -c:a:2 mp2 -muxrate 10080000 -f dvd dvd.vob
run -r 2 dvd.vob dvd-out.vob >/dev/null
report "dvd: AC-3 packets" "$(packets dvd.vob a:1)" "$(packets dvd-out.vob a:1)"
report "dvd: MP2 packets" "$(packets dvd.vob a:2)" "$(packets dvd-out.vob a:2)"
report "dvd: program_mux_rate of the first pack" "$(mux_rate dvd.vob)" "$(mux_rate dvd-out.vob)"
cp dvd.vob VTS_01_1.VOB
run -r 2 VTS_01_1.VOB VTS_01_1-out.VOB >/dev/null
report "VTS_01_1.VOB: navigation packs" "$(nav_packs VTS_01_1.VOB)" "$(nav_packs VTS_01_1-out.VOB)"

# A transport stream whose PTS wraps four seconds in.
[ -s wrap.ts ] || ff $src -t 8 -map 0 -map 1 $video -c:a mp2 -output_ts_offset 95439.7 -f mpegts wrap.ts
run -r 2 wrap.ts wrap-out.ts >/dev/null
report "PTS wrap: first video PTS" "$(first_pts wrap.ts)" "$(first_pts wrap-out.ts)"

# MPEG-1 video in a program stream, and beside nothing else.
[ -s vcd.mpg ] || ff $src -t 4 -map 0 -map 1 -target pal-vcd vcd.mpg
report "MPEG-1 only (-target vcd): exit code" "-" "$(run -r 2 vcd.mpg vcd-out.mpg)"

# The output path equal to the input path.
[ -s same.ts ] || ff $src -t 2 -map 0 -map 1 $video -c:a mp2 -f mpegts same.ts
before=$(md5sum < same.ts)
code=$(run -r 2 same.ts same.ts)
report "same path: exit code, input unchanged" "-" "$code, $([ "$before" = "$(md5sum < same.ts)" ] && echo yes || echo no)"
rm -f same.ts

# Video that starts after 12 s of audio.
[ -s late.mpg ] || ff -f lavfi -i sine=frequency=440:sample_rate=48000 -itsoffset 12 -f lavfi -i testsrc2=size=352x288:rate=25 \
    -t 20 -map 0 -map 1 -c:a pcm_dvd -c:v mpeg2video -f vob late.mpg
report "late video: exit code" "-" "$(run -r 2 late.mpg late-out.mpg)"

# Two MPEG-2 video streams and one --bitrate.
[ -s two.ts ] || ff $src -t 6 -map 0 -map 0 -map 1 -c:v mpeg2video -b:v 6M -c:a mp2 -f mpegts two.ts
run --bitrate 2M two.ts two-out.ts >/dev/null
video_bytes() { ffprobe -v error -select_streams v -show_entries packet=size -of csv=p=0 "$1" | awk '{s += $1} END {print s}'; }
report "two videos, --bitrate 2M for 6 s: video bytes (1500000 due)" "$(video_bytes two.ts)" "$(video_bytes two-out.ts)"

# Matroska with a title, global tags and a cover picture.
[ -s cover.jpg ] || ff -f lavfi -i testsrc2=size=160x120 -frames:v 1 cover.jpg
[ -s rich.mkv ] || ff $src -t 3 -map 0 -map 1 $video -c:a mp2 -metadata title=Demo -metadata artist=Someone \
    -metadata comment=Kept -attach cover.jpg -metadata:s:t mimetype=image/jpeg -f matroska rich.mkv
run -r 2 rich.mkv rich-out.mkv >/dev/null
tags() { ffprobe -v error -show_entries format_tags -of default=nw=1 "$1" | sort | tr '\n' ' '; }
report "matroska: global tags" "$(tags rich.mkv | wc -w)" "$(tags rich-out.mkv | wc -w)"
# Attachments, and pictures the demuxer shows as attached to the file.
attachments() {
    ffprobe -v error -show_entries stream=codec_type:stream_disposition=attached_pic -of csv=p=0 "$1" |
        grep -c -e '^attachment' -e ',1$'
}
report "matroska: attachments" "$(attachments rich.mkv)" "$(attachments rich-out.mkv)"
