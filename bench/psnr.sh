#!/usr/bin/env bash
# Average PSNR of the luma and chroma planes of OUT decoded against IN decoded, as ffmpeg's psnr filter
# prints it (a number, or inf for identical pictures).
#   bench/psnr.sh IN OUT
set -euo pipefail
ffmpeg -nostdin -hide_banner -i "$2" -i "$1" -lavfi psnr -f null - 2>&1 | sed -n 's/.*average:\([0-9.inf]*\).*/\1/p' | tail -1
