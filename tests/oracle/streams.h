// The streams the oracle tests make with ffmpeg's mpeg2video encoder.
#pragma once

#include "oracle.h"

inline const StreamSpec kOracleStreams[] = {
    {"progressive420_b", "-bf 2 -g 12 -q:v 4"},
    {"interlaced420_b", "-flags +ildct+ilme -top 1 -bf 2 -g 12 -q:v 4"},
    {"interlaced422_b", "-pix_fmt yuv422p -flags +ildct+ilme -bf 2 -g 12 -q:v 5"},
    {"progressive422_noB", "-pix_fmt yuv422p -bf 0 -g 15 -q:v 4"},
    {"nonlinear_intravlc_b", "-non_linear_quant 1 -qmax 28 -intra_vlc 1 -bf 2 -g 12 -q:v 6"},
    {"alternate_scan_interlaced", "-alternate_scan 1 -flags +ildct+ilme -bf 1 -g 9 -q:v 4"},
    {"noB_ratecontrolled", "-bf 0 -g 12 -b:v 1500k -maxrate 1800k -bufsize 1000k"},
    {"intra_only", "-g 1 -q:v 3 -intra_vlc 1"},
    {"low_rate", "-bf 2 -g 12 -b:v 150k -maxrate 200k -bufsize 400k"},
};
