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

// An oracle stream 8 seconds long, for the size mode: the rate control
// settles over a few groups of pictures, and the 2-second streams end before
// it has (on them the output misses some targets by up to 2%, 12% on the
// 150 kbit/s one, whose first I picture is a sixth of it).
inline StreamSpec longer(StreamSpec s) {
    s.name += "_8s";
    s.seconds = 8.0;
    return s;
}

// A tall, narrow stream with a slice every two macroblocks: at ratio 1 with
// small samples its output grows past its input so much that some of it
// must leave in buffers of its own, more than the engine's spill could hold.
inline const StreamSpec kTallNarrow{"tall_narrow", "-bf 2 -g 12 -q:v 10", "testsrc2=size=32x2784:rate=25", 60.0};
