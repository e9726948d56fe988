#!/usr/bin/env bash
# Runs every command of the README's sh blocks as a reader would: from the root of a fresh copy of the sources
# (so scripts/run.sh builds a tree of its own, never the one under test), with the streams the commands read
# beside it, the tool under test as `mpeg2requant` and a home of their own. Each command must exit with 0, and
# every stream it writes must decode without an error; against each stream the command read, it must hold the same
# pictures and, from a container, the same audio bytes, with the video as long as before and in the same place
# beside the audio. Every DVD-Video folder or image a command writes must pass the judge on libdvdread and
# libdvdnav with no failure; the disc the commands read (MOVIE_DISC, and MOVIE_DISC.iso made of it by genisoimage)
# is the pal test disc, authored by author_test_disc. Without those two programs the commands that read the disc
# are skipped.
#   run_readme_commands.sh SOURCE_DIR TOOL WORKDIR [AUTHOR_TEST_DISC DVD_JUDGE]
set -uo pipefail
root=$(cd "$1" && pwd)
tool=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
work=$3
author=${4:-}
judge=${5:-}

# A README command that runs the tests would start this test again inside itself.
if [ -n "${README_COMMANDS_RUNNING:-}" ]; then
    echo "FAILED: a README command runs the tests, and with them this test, again" >&2
    exit 1
fi
export README_COMMANDS_RUNNING=1

# The commands of the README's sh blocks, one a line: a line ending in \ goes on in the next one, and # starts a
# comment at the start of a word outside quotes.
readme_commands() {
    awk '
        function strip_comment(s,   i, c, quote, out) {
            for (i = 1; i <= length(s); i++) {
                c = substr(s, i, 1)
                if (quote == "" && c == "#" && (i == 1 || substr(s, i - 1, 1) ~ /[ \t]/)) break
                if (quote == "" && (c == "\"" || c == "\047")) quote = c
                else if (c == quote) quote = ""
                out = out c
            }
            gsub(/^[ \t]+|[ \t]+$/, "", out)
            return out
        }
        /^```/ { inside = ($0 == "```sh"); next }
        inside {
            if (sub(/\\$/, "")) { command = command $0; next }
            command = strip_comment(command $0)
            if (command != "") print command
            command = ""
        }' "$root/README.md"
}

# Not run here: scripts/test.sh is the test command itself (CI runs it, and it runs this test), and
# `ctest --test-dir build` runs the native tests, this one among them, which scripts/test.sh runs too.
declare -A skipped=(["scripts/test.sh"]=1 ["ctest --test-dir build"]=1)

# The commands run in a home of their own, new for each run, so that what one installs for its user (~/.local)
# stays in here.
copy=$work/repo
rm -rf "$copy" "$work/home"
mkdir -p "$copy" "$work/bin" "$work/home"
(cd "$root" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) | tar -xf - -C "$copy" ||
    { echo "FAILED: could not copy the sources of $root" >&2; exit 1; }
ln -sf "$tool" "$work/bin/mpeg2requant"
# GStreamer keeps its plugins and its registry of them under the home too.
unset XDG_DATA_HOME XDG_CACHE_HOME

# The streams the commands read: 3 s of 720x576 interlaced video as on a DVD, with MP2 audio in the containers.
declare -A fixtures=([input.m2v]=mpeg2video [movie.m2v]=mpeg2video [recording.m2v]=mpeg2video
                     [movie.mpg]=vob [movie.vob]=dvd [recording.ts]=mpegts [movie.mkv]=matroska)
streams=$work/streams
mkdir -p "$streams"
for name in "${!fixtures[@]}"; do
    format=${fixtures[$name]}
    if [ ! -s "$streams/$name" ]; then
        audio=(-map 1:a -c:a mp2 -b:a 192k)
        [ "$format" = mpeg2video ] && audio=()
        ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=720x576:rate=25 \
            -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -map 0:v "${audio[@]}" -c:v mpeg2video \
            -flags +ildct+ilme -b:v 8M -maxrate 9M -bufsize 1835k -g 12 -bf 2 -f "$format" "$streams/$name.part" &&
            mv "$streams/$name.part" "$streams/$name" || { echo "FAILED: ffmpeg could not make $name" >&2; exit 1; }
    fi
    cp "$streams/$name" "$copy/"
done

discs=()
if [ -n "$author" ] && [ -n "$judge" ]; then
    "$author" pal "$streams/MOVIE_DISC" >/dev/null || { echo "FAILED: $author could not author MOVIE_DISC" >&2; exit 1; }
    if [ ! -s "$streams/MOVIE_DISC.iso" ]; then
        genisoimage -dvd-video -quiet -o "$streams/MOVIE_DISC.iso.part" "$streams/MOVIE_DISC" &&
            mv "$streams/MOVIE_DISC.iso.part" "$streams/MOVIE_DISC.iso" ||
            { echo "FAILED: genisoimage could not make MOVIE_DISC.iso" >&2; exit 1; }
    fi
    cp -r "$streams/MOVIE_DISC" "$streams/MOVIE_DISC.iso" "$copy/"
    discs=(MOVIE_DISC MOVIE_DISC.iso)
fi

failures=()
fail() {
    echo "FAILED: $1" >&2
    failures+=("$1")
}

# Files that look like video streams or containers, with their times and sizes, to tell what a command wrote
# (CMake's time stamps in CMakeFiles end in .ts too).
video_files() {
    find "$copy" -name CMakeFiles -prune -o -type f \( -name '*.m2v' -o -name '*.mpg' -o -name '*.vob' \
        -o -name '*.ts' -o -name '*.m2ts' -o -name '*.mkv' \) -printf '%T@ %s %p\n' | sort
}

# The DVD-Video discs in the copy, folders by their VIDEO_TS.IFO, with their times, to tell what a command wrote.
disc_files() {
    find "$copy" -name CMakeFiles -prune -o -type f \( -iname VIDEO_TS.IFO -o -iname '*.iso' \) -printf '%T@ %p\n' |
        sort
}

# Judges the disc a command wrote (a folder by its VIDEO_TS.IFO, or an image) with libdvdread and libdvdnav.
check_disc() {
    local file=$1 command=$2 disc verdict
    disc=$file
    case "$file" in *.iso | *.ISO) ;; *) disc=$(dirname "$file") ;; esac
    local shown=${disc#"$copy"/}
    echo "-- judging the disc $shown"
    verdict=$("$judge" "$disc" 2>&1) ||
        { fail "the disc $shown, written by '$command', fails the judge: $(grep -v '=' <<<"$verdict" | head -5)"; return; }
    grep -qx 'failures=0' <<<"$verdict" || fail "the disc $shown, written by '$command', has failures in the judge"
    grep -q '^titles=[1-9]' <<<"$verdict" || fail "the disc $shown, written by '$command', has no title"
}

# The first record of ffprobe's entries for the first stream of a kind (transport streams list theirs twice;
# all of them are read, so that ffprobe never writes into a closed pipe).
#   probe FILE STREAMS ENTRIES [FFPROBE_OPTIONS...]
probe() {
    ffprobe -v error "${@:4}" -select_streams "$2" -show_entries "stream=$3" -of csv=p=0 "$1" |
        awk 'NF && !found { print; found = 1 } END { exit !found }'
}
pictures() { probe "$1" v:0 nb_read_frames -count_frames | grep -o '^[0-9]*'; }
audio_bytes() { ffmpeg -nostdin -v error -i "$1" -map 0:a -c copy -f data - | md5sum; }
# The video's start after the audio's and its duration, in seconds, then one frame period.
video_timing() {
    local video audio
    video=$(probe "$1" v:0 r_frame_rate,start_time,duration) && audio=$(probe "$1" a:0 start_time) || return 1
    awk -F, -v audio="$audio" '{ split($1, rate, "/"); print $2 - audio, $3, rate[2] / rate[1] }' <<<"$video"
}

# Whether the video of OUTPUT starts as far from the audio and lasts as long as in INPUT, to within a frame.
same_timing() {
    local before after
    before=$(video_timing "$1") && after=$(video_timing "$2") || return 1
    awk -v before="$before" -v after="$after" 'BEGIN {
        split(before, b, " "); split(after, a, " ")
        exit !((a[1] - b[1]) ^ 2 < b[3] ^ 2 && (a[2] - b[2]) ^ 2 < b[3] ^ 2) }' && return
    local start duration was_start was_duration frame
    read -r start duration _ <<<"$after"
    read -r was_start was_duration frame <<<"$before"
    echo "the video starts $start s after the audio and lasts $duration s; in $(basename "$1") $was_start s" \
        "and $was_duration s (a frame: $frame s)"
    return 1
}

# Judges FILE, written by COMMAND, against the streams the command names.
check_output() {
    local file=$1 command=$2 errors word timing pictures_in pictures_out
    local shown=${file#"$copy"/}
    echo "-- judging $shown"
    errors=$(ffmpeg -nostdin -v error -xerror -i "$file" -f null - 2>&1) && [ -z "$errors" ] ||
        { fail "$shown, written by '$command', does not decode cleanly: $errors"; return; }
    local -a words
    local -A named=()
    read -ra words <<<"$command"
    for word in "${words[@]}"; do
        [ -n "${fixtures[$word]:-}" ] && named[$word]=1
    done
    for word in "${!named[@]}"; do
        local input=$copy/$word
        pictures_in=$(pictures "$input") pictures_out=$(pictures "$file")
        [ "$pictures_out" = "$pictures_in" ] ||
            fail "$shown, written by '$command', has $pictures_out pictures, $word $pictures_in"
        [ -n "$(probe "$input" a index)" ] || continue
        [ "$(audio_bytes "$file")" = "$(audio_bytes "$input")" ] ||
            { fail "$shown, written by '$command', lost the audio of $word or changed it"; continue; }
        timing=$(same_timing "$input" "$file") ||
            fail "$shown, written by '$command': ${timing:-no video or audio times}"
    done
}

mapfile -t commands < <(readme_commands)
[ ${#commands[@]} -gt 0 ] || { echo "FAILED: no commands found in $root/README.md" >&2; exit 1; }
for command in "${commands[@]}"; do
    if [ -n "${skipped[$command]:-}" ]; then
        echo "== skipped: $command"
        continue
    fi
    if [ ${#discs[@]} -eq 0 ] && grep -q MOVIE_DISC <<<"$command"; then
        echo "== skipped, without the DVD-Video test programs: $command"
        continue
    fi
    echo "== $command"
    before=$(video_files)
    discs_before=$(disc_files)
    (cd "$copy" && HOME="$work/home" PATH="$work/bin:$PATH" bash -o pipefail -c "$command") </dev/null
    status=$?
    if [ $status -ne 0 ]; then
        fail "README command exited with $status: $command"
        continue
    fi
    mapfile -t written < <(comm -13 <(echo "$before") <(video_files) | cut -d ' ' -f 3-)
    for file in "${written[@]}"; do
        check_output "$file" "$command"
    done
    mapfile -t written < <(comm -13 <(echo "$discs_before") <(disc_files) | cut -d ' ' -f 2-)
    for file in "${written[@]}"; do
        check_disc "$file" "$command"
    done
done

if [ ${#failures[@]} -gt 0 ]; then
    echo "The README's commands failed:" >&2
    printf '  %s\n' "${failures[@]}" >&2
    exit 1
fi
echo "every README command ran and wrote streams that decode and discs that the judge passes"
