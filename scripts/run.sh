#!/usr/bin/env bash
# The main job: builds the tool and requantizes a stream.
#   scripts/run.sh                        makes a sample stream with ffmpeg and brings it to 60% of its size
#   scripts/run.sh [OPTIONS] INPUT OUTPUT requantizes INPUT into OUTPUT (options as mpeg2requant --help)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" ffmpeg
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target mpeg2requant >/dev/null

if [ $# -gt 0 ]; then
    exec build/mpeg2requant "$@"
fi
mkdir -p build/sample
sample=build/sample/sample.m2v
if [ ! -s "$sample" ]; then
    echo "Making a 20-second 720x576 interlaced sample stream with ffmpeg..."
    ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=720x576:rate=25 -t 20 \
        -c:v mpeg2video -pix_fmt yuv420p -flags +ildct+ilme -b:v 8M -maxrate 9M -bufsize 1835k -g 12 -bf 2 \
        -f mpeg2video "$sample.tmp" && mv "$sample.tmp" "$sample"
fi
build/mpeg2requant --size 60% "$sample" build/sample/sample-60.m2v
