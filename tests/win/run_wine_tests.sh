#!/usr/bin/env bash
# Runs the Windows tests under Wine: registers the filter module in a Wine
# prefix of its own, runs the test program against it in real filter graphs
# and, on a virtual X display, in real property page windows, and
# unregisters it again. Pictures of the pages land in WIN_BUILD_DIR/screens.
# ARCH is the kind of the module and of the prefix made for it: win64 (the
# default) or win32.
#   run_wine_tests.sh WIN_BUILD_DIR NATIVE_BUILD_DIR [ARCH]
set -uo pipefail

win_build=$(cd "$1" && pwd)
native_build=$(cd "$2" && pwd)
work=$win_build/wine-tests
mkdir -p "$work"

# The loader decides which regsvr32 and which filter graph manager run: a
# 32-bit module loads only into 32-bit processes.
export WINEARCH=${3:-win64}
case $WINEARCH in
    win64)
        wine=/usr/lib/wine/wine64
        [ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
        ;;
    win32) wine=/usr/lib/wine/wine ;;
    *) echo "FAILED: unknown architecture $WINEARCH (win64 or win32)"; exit 1 ;;
esac
[ -x "$wine" ] || { echo "FAILED: no Wine loader for $WINEARCH"; exit 1; }
export WINEPREFIX=$win_build/wineprefix
export WINEDEBUG=-all
# No .NET, no HTML engine and no sound: the tests need none of them.
export WINEDLLOVERRIDES="mscoree,mshtml=;winealsa.drv="
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

module=$win_build/src/filter/corvane_requant.ax
tests=$win_build/tests/win/filter_tests.exe

# Wine's Z: drive is the Unix root.
winpath() { local p=${1//\//\\}; echo "Z:$p"; }
# Every Wine process gets a time limit, so that nothing can hang the run.
wine_run() { timeout -k 10 300 "$wine" "$@"; }

status=0
fail() {
    echo "FAILED: $*"
    status=1
}

xvfb_pid=
cleanup() {
    "$wineserver" -k 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
}
trap cleanup EXIT

# A virtual display of our own for the windows of the page tests; Xvfb
# picks a free display number and tells it once it is ready.
start_display() {
    local number_file=$work/display
    rm -f "$number_file"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do
        if [ -s "$number_file" ]; then
            DISPLAY=:$(head -n 1 "$number_file")
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# Wine's desktop takes the display of the first Wine process, so every Wine
# process of this run sees the same virtual display.
"$wineserver" -k 2>/dev/null
start_display || { echo "FAILED: no virtual display (Xvfb)"; exit 1; }
export DISPLAY

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== creating the Wine prefix"
    timeout -k 10 300 "$wine" wineboot -i >/dev/null 2>&1 || { echo "FAILED: wineboot"; exit 1; }
fi

stream=$work/stream.m2v
if [ ! -s "$stream" ]; then
    ffmpeg -v error -y -f lavfi -i testsrc2=size=352x288:rate=25 -t 4 -c:v mpeg2video -q:v 4 -bf 2 \
        -f mpeg2video "$stream.part" && mv "$stream.part" "$stream" || { echo "FAILED: ffmpeg"; exit 1; }
fi

# Ratio x 100 and sample size of each graph run, with the tool's output for it.
cases="100:65536 150:65536 150:4096 250:16384 400:10000 100:16384 200:2048"
for c in $cases; do
    r=${c%%:*}
    n=${c##*:}
    "$native_build/mpeg2requant" -q --ratio "$((r / 100)).$(printf %02d $((r % 100)))" --chunk "$n" \
        "$stream" "$work/ratio${r}_chunk${n}.m2v" || fail "mpeg2requant for $c"
done

echo "== regsvr32"
wine_run regsvr32 /s "$(winpath "$module")" || fail "regsvr32"
wine_run "$tests" registered "$(winpath "$module")" || fail "registration checks"
wine_run "$tests" filter "$(winpath "$stream")" "$(winpath "$work")" $cases || fail "filter tests"

screens=$win_build/screens
rm -rf "$screens"
mkdir -p "$screens"
wine_run "$tests" pages "$(winpath "$module")" "$(winpath "$screens")" || fail "page tests"
for picture in "$screens"/*.bmp; do
    [ -e "$picture" ] || continue
    convert "$picture" "${picture%.bmp}.png" && rm "$picture" || fail "converting $picture"
done

echo "== regsvr32 /u, twice"
wine_run regsvr32 /u /s "$(winpath "$module")" || fail "regsvr32 /u"
wine_run "$tests" unregistered || fail "unregistration checks"
wine_run regsvr32 /u /s "$(winpath "$module")" || fail "second regsvr32 /u"
wine_run "$tests" unregistered || fail "checks after the second unregistration"

exit $status
