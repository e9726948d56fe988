// The DVD-Video path: a VIDEO_TS folder, a disc root holding one, or an image
// of a disc (.iso, read through libdvdread) written again as a folder of the
// same form, or as an image, with the video of every title set requantized,
// so that a player, libdvdread and libdvdnav navigate it as they did the
// input.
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
// place when whole; an image is made of that folder by genisoimage (or
// xorriso) and the folder removed.
#pragma once

#include <string>

#include "container_path.h"

// Whether the input is a disc: a folder, or a file named *.iso.
bool isDvdInput(const std::string& path);

// Why the tool cannot write the disc `input` into `output` (an output that
// is a file but no image, a folder that exists and is not empty, one inside
// the input, an image with no program to make it); empty when it can.
std::string dvdRefusal(const std::string& input, const std::string& output);

// Runs the whole rewrite of the disc run.input into run.output (an image
// when it is named *.iso and is no folder) and returns the exit code; fails
// with a message when the input is no DVD-Video disc the tool can rewrite.
int rewriteDvd(const ContainerRun& run);
