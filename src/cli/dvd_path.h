// The DVD-Video path: a VIDEO_TS folder, or a disc root holding one, written
// again as a folder of the same form with the video of every title set
// requantized, so that a player, libdvdread and libdvdnav navigate it as they
// did the input.
//
// Per title set the title VOBs (VTS_xx_1..9.VOB) are read as one stream
// through the program stream rewrite: navigation, audio and subpicture packs
// leave byte for byte and in order, each group of pictures fills the video
// packs it came in, the earliest first, and video packs left empty go. The
// output is cut into files of 1 GiB again, its VOBUs are scanned, and the
// sector addresses in every navigation pack, in the title set's IFO and BUP
// and in VIDEO_TS.IFO and BUP are rewritten for the new layout
// (dvd_layout.h). Menu VOBs and every other file are copied as they are.
// The output is built in a temporary folder beside its own and renamed into
// place when whole.
#pragma once

#include <string>

#include "container_path.h"

// Why the tool cannot write the folder `input` into `output` (an output
// that is a file, one that exists and is not empty, one inside the input);
// empty when it can.
std::string dvdFolderRefusal(const std::string& input, const std::string& output);

// Runs the whole rewrite of the folder run.input into run.output and
// returns the exit code; fails with a message when the input is no
// DVD-Video folder the tool can rewrite.
int rewriteDvdFolder(const ContainerRun& run);
