#!/usr/bin/env bash
# Measures the size mode (--size) against the ratio mode and against ffmpeg re-encoding, and prints markdown
# tables: the streams, how close the size mode comes to its target, PSNR at equal size, --bitrate against --size,
# speed, and the targets the size mode is held to. Columns the tool cannot produce (no --size yet) say n/a.
#   bench/size_mode.sh [--quick]   (--quick: four SD streams and fewer points)
#   TOOL=path/to/mpeg2requant bench/size_mode.sh   (default: build/mpeg2requant)
# The streams are made once with ffmpeg and kept in build/size-bench/streams; every run measures anew.
set -euo pipefail
[ -z "${TOOL:-}" ] || TOOL=$(realpath "$TOOL")
script=$(realpath "$0")
cd "$(dirname "$script")/.."
export TOOL=${TOOL:-$PWD/build/mpeg2requant}
streams_dir=build/size-bench/streams
run=build/size-bench/run

# The bit rates are ffmpeg's targets in kbit/s; coding: nlq non-linear quantiser, ivlc intra VLC table,
# alt alternate scan, matrices custom quantiser matrices.
STREAMS="
# name         seconds size      fps        chroma  fields gop bframes kbps  source     coding
sd576i-clean   10      720x576   25         yuv420p tff    12  2       8000  testsrc2   -
sd480i-noisy   10      720x480   30000/1001 yuv420p tff    15  2       6000  noisy      nlq+ivlc+alt
sd608i-422     10      720x608   25         yuv422p tff    12  2       15000 noisy      -
sd576i-ip      10      720x576   25         yuv420p tff    12  0       5000  testsrc2   -
sd576p-intra   10      720x576   25         yuv420p prog   1   0       20000 noisy      ivlc
vga-mandel     10      640x480   25         yuv420p prog   12  2       3000  mandelbrot matrices
hd1-low        10      352x576   25         yuv420p tff    12  2       1500  testsrc2   -
hd1080i-noisy  6       1920x1080 25         yuv420p tff    12  2       25000 noisy      -
hd720p-clean   6       1280x720  50         yuv420p prog   12  3       10000 testsrc2   -
"
export STREAMS

# NAME -> its table row in $row and its fields as variables, its path in $in, interlacing flags in ${fieldflags[@]}
stream_row() {
    row=$(awk -v n="$1" '$1 == n' <<<"$STREAMS")
    read -r name seconds size fps chroma fields gop bframes kbps source coding <<<"$row"
    in=$streams_dir/$name.m2v
    fieldflags=()
    [ "$fields" = prog ] || fieldflags=(-flags +ildct+ilme -top 1)
}

stream_made() { # NAME: true when the stream is on disk, made from the row it has now
    stream_row "$1"
    [ -s "$in" ] && [ "$(cat "$in.row" 2>/dev/null)" = "$row" ]
}

value() { # FILE KEY -> the value recorded under KEY
    sed -n "s/^$2=//p" "$1"
}

logged() { # LOG command...: runs the command with its messages in LOG (rate control chatter), shown only if it fails
    local log=$1 rc=0
    shift
    "$@" 2>"$log" || { rc=$?; cat "$log" >&2; }
    return $rc
}

matrix() { # BASE STEP -> 64 comma-separated weights growing by STEP along each row and column
    local i j w=()
    for i in {0..7}; do for j in {0..7}; do w+=($(($1 + $2 * (i + j)))); done; done
    (IFS=,; echo "${w[*]}")
}

job_make() { # NAME: makes the stream (once) and records what ffprobe says of it
    stream_row "$1"
    local filter extra=()
    case $source in
        testsrc2) filter="testsrc2=size=$size:rate=$fps" ;;
        noisy) filter="testsrc2=size=$size:rate=$fps,noise=alls=20:allf=t" ;;
        mandelbrot) filter="mandelbrot=size=$size:rate=$fps" ;;
    esac
    local tool
    for tool in ${coding//+/ }; do
        case $tool in
            nlq) extra+=(-non_linear_quant 1 -qmax 28) ;;
            ivlc) extra+=(-intra_vlc 1) ;;
            alt) extra+=(-alternate_scan 1) ;;
            matrices) extra+=(-intra_matrix "$(matrix 8 3)" -inter_matrix "$(matrix 16 2)") ;;
        esac
    done
    if ! stream_made "$1"; then
        logged "$in.log" ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "$filter" -t "$seconds" \
            -c:v mpeg2video -threads 1 -pix_fmt "$chroma" "${fieldflags[@]}" -g "$gop" -bf "$bframes" \
            -b:v "${kbps}k" -maxrate "$((kbps * 5 / 4))k" -bufsize "$((kbps * 3 / 10))k" "${extra[@]}" \
            -f mpeg2video "$in.tmp"
        mv "$in.tmp" "$in"
        echo "$row" >"$in.row"
    fi
    { echo "bytes=$(stat -c %s "$in")"
      ffprobe -v error -count_packets -select_streams v:0 \
          -show_entries stream=width,height,pix_fmt,field_order,profile,nb_read_packets -of default=nw=1 "$in"
    } >"$streams_dir/$name.info"
}

record() { # RESULT OUTPUT STATUS [NOTE]: the output's bytes and PSNR against the input, or its failed status
    { echo "rc=$3"
      echo "note=${4:-}"
      if [ "$3" = 0 ]; then
          echo "bytes=$(stat -c %s "$2")"
          echo "psnr=$(bench/psnr.sh "$in" "$2" || echo fail)"
      fi
    } >"$1"
}

job_ratio() { # NAME RATIO
    stream_row "$1"
    local out=$run/out/$name.ratio.$2.m2v rc=0
    "$TOOL" -q --threads 1 --ratio "$2" "$in" "$out" || rc=$?
    record "$run/res/$name.ratio.$2" "$out" "$rc"
}

job_size() { # NAME LABEL OPTION TARGET: the size mode with --size TARGET or --bitrate TARGET
    stream_row "$1"
    local out=$run/out/$name.size.$2.m2v err=$run/out/$name.size.$2.err rc=0
    "$TOOL" --threads 1 "$3" "$4" "$in" "$out" 2>"$err" || rc=$?
    # Anything on standard error besides the closing summary is a warning, such as a target out of reach.
    record "$run/res/$name.size.$2" "$out" "$rc" "$(sed -En '/^mpeg2requant: [0-9]+ -> [0-9]+ bytes/!{p;q}' "$err")"
}

job_reencode() { # NAME LABEL BYTES: two-pass ffmpeg encode of the decoded input at the bit rate that gives BYTES
    stream_row "$1"
    local out=$run/out/$name.reencode.$2.m2v log=$run/out/$name.reencode.$2 rc=0 bps
    bps=$(awk -v b="$3" -v n="$(value "$streams_dir/$name.info" nb_read_packets)" -v r="$fps" \
        'BEGIN { split(r, q, "/"); if (q[2] == "") q[2] = 1; printf "%d", b * 8 * q[1] / (n * q[2]) }')
    local encode=(ffmpeg -nostdin -hide_banner -loglevel error -y -threads 1 -i "$in" -c:v mpeg2video -threads 1
        -b:v "$bps" -maxrate "$((bps * 2))" -bufsize "$bps" -g "$gop" -bf "$bframes" "${fieldflags[@]}"
        -passlogfile "$log")
    { logged "$log.pass1" "${encode[@]}" -pass 1 -f null - &&
        logged "$log.pass2" "${encode[@]}" -pass 2 -f mpeg2video "$out"; } || rc=$?
    rm -f "$log"-*.log*
    record "$run/res/$name.reencode.$2" "$out" "$rc"
}

if [ "${1:-}" = --job ]; then
    "job_$2" "${@:3}"
    exit
fi

quick=no
case ${1:-} in
    --quick) quick=yes ;;
    "") ;;
    *) echo "usage: bench/size_mode.sh [--quick]" >&2; exit 2 ;;
esac
[ -x "$TOOL" ] || { echo "no tool at $TOOL (build it, or set TOOL)" >&2; exit 1; }
if [ $quick = yes ]; then
    names="sd576i-clean sd480i-noisy sd576i-ip vga-mandel" accuracy="75 45" ratios="1.5" percents="75"
else
    names=$(awk '$1 !~ /^#/ { print $1 }' <<<"$STREAMS") accuracy="90 75 60 45" ratios="1.5 3" percents="90 75 60"
fi
size_mode=no
"$TOOL" --help 2>&1 | grep -q -- '--size' && size_mode=yes
start=$(date +%s.%N)
mkdir -p "$streams_dir"
rm -rf "$run"
mkdir -p "$run/out" "$run/res"
made=0
for name in $names; do stream_made "$name" || made=$((made + 1)); done

run_jobs() { # runs the jobs on standard input (one "KIND ARGUMENTS..." a line) on every processor
    xargs -P "$(nproc)" -L 1 "$script" --job || { echo "a job failed (its messages are above)" >&2; return 1; }
}

echo "making $made of the streams, probing all..." >&2
for name in $names; do echo "make $name"; done | run_jobs
input_bytes() { value "$streams_dir/$1.info" bytes; }
# The bit rate at which the video comes to that share of the input: a --bitrate run to set against --size.
bitrate_percent=60
rate_bps() { # NAME PERCENT -> bits per second over the stream's duration
    stream_row "$1"
    awk -v b="$(input_bytes "$1")" -v p="$2" -v n="$(value "$streams_dir/$1.info" nb_read_packets)" -v r="$fps" \
        'BEGIN { split(r, q, "/"); if (q[2] == "") q[2] = 1; printf "%d", b * p / 100 * 8 * q[1] / (n * q[2]) }'
}
# Largest streams first, so that the long jobs do not come last.
names_by_size=$(for n in $names; do echo "$(input_bytes "$n") $n"; done | sort -rn | awk '{ print $2 }')

echo "ratio mode..." >&2
for name in $names_by_size; do for r in $ratios; do echo "ratio $name $r"; done; done | run_jobs

echo "re-encodes$([ $size_mode = no ] || echo " and size mode")..." >&2
for name in $names_by_size; do
    for r in $ratios; do
        b=$(value "$run/res/$name.ratio.$r" bytes)
        [ -z "$b" ] || echo "reencode $name =$r $b"
        [ -z "$b" ] || [ $size_mode = no ] || echo "size $name =$r --size $b"
    done
    for p in $percents; do echo "reencode $name $p% $(($(input_bytes "$name") * p / 100))"; done
    [ $size_mode = no ] || for p in $accuracy $percents $bitrate_percent; do echo "size $name $p% --size $p%"; done | sort -u
    [ $size_mode = no ] || echo "size $name rate$bitrate_percent% --bitrate $(rate_bps "$name" "$bitrate_percent")"
done | run_jobs

median_seconds() { # OUTPUT command... -> median wall-clock seconds of three runs, OUTPUT removed before each
    local out=$1 t0 t1 times=()
    shift
    for _ in 1 2 3; do
        rm -f "$out"
        t0=$(date +%s.%N)
        "$@" >/dev/null 2>&1 || { echo fail; return; }
        t1=$(date +%s.%N)
        times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
    done
    printf '%s\n' "${times[@]}" | sort -g | sed -n 2p
}

echo "speed, one run at a time..." >&2
r=${ratios%% *}
for name in $names; do
    stream_row "$name"
    out=$run/out/timing.m2v
    b=$(value "$run/res/$name.ratio.$r" bytes)
    for threads in 1 default; do
        t=(); [ $threads = default ] || t=(--threads "$threads")
        echo "ratio_$threads=$(median_seconds "$out" "$TOOL" -q "${t[@]}" --ratio "$r" "$in" "$out")"
        if [ $size_mode = yes ] && [ -n "$b" ]; then
            echo "size_$threads=$(median_seconds "$out" "$TOOL" -q "${t[@]}" --size "$b" "$in" "$out")"
        fi
    done >"$run/res/$name.speed"
done

python3 - "$run" "$streams_dir" "$size_mode" "$names" "$accuracy" "$ratios" "$percents" "$bitrate_percent" <<'EOF'
import os
import sys
from statistics import mean

run, streams_dir, size_mode = sys.argv[1], sys.argv[2], sys.argv[3] == "yes"
names, accuracy, ratios, percents = (a.split() for a in sys.argv[4:8])
bitrate_percent = sys.argv[8]
table_rows = [l.split() for l in os.environ["STREAMS"].strip().splitlines() if not l.startswith("#")]
fields = "name seconds size fps chroma fields gop bframes kbps source coding".split()
streams = {r[0]: dict(zip(fields, r)) for r in table_rows}


def read(path):
    try:
        with open(path) as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    except FileNotFoundError:
        return None


def info(name):
    return read(f"{streams_dir}/{name}.info")


def result(name, kind, label):
    return read(f"{run}/res/{name}.{kind}.{label}")


class Cell:
    """A table cell: the figure that averages take (None when there is none) and the text shown."""
    def __init__(self, value=None, text="", fmt="%.3f"):
        self.value, self.fmt = value, fmt
        self.text = text if value is None or text else fmt % value


NA = Cell(text="n/a")


def missing(kind, res):
    if kind == "size" and not size_mode:
        return NA
    if res is None:
        return Cell(text="missing")
    if res["rc"] != "0":
        return Cell(text=f"failed ({res['rc']})")
    return None


def psnr_cell(kind, res):
    bad = missing(kind, res)
    if bad:
        return bad
    p = res["psnr"]
    try:
        return Cell(float(p), fmt="%.2f") if p != "inf" else Cell(text="inf")
    except ValueError:
        return Cell(text="no PSNR")


def size_cell(kind, res, target, mark=False):
    """Bytes reached over target bytes; with mark, '!' beyond 1%."""
    bad = missing(kind, res)
    if bad:
        return bad
    q = int(res["bytes"]) / target
    return Cell(q, "%.3f%s" % (q, " !" if mark and abs(q - 1) > 0.01 else ""))


def diff(a, b):
    return Cell(a.value - b.value, fmt="%+.2f") if a.value is not None and b.value is not None else NA


def table(header, rows, average=True):
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for r in rows:
        print("| " + " | ".join(c if isinstance(c, str) else c.text for c in r) + " |")
    if average and rows:
        avg = ["average"]
        for col in list(zip(*rows))[1:]:
            vals = [c.value for c in col if not isinstance(c, str) and c.value is not None]
            fmt = next((c.fmt for c in col if not isinstance(c, str)), "%.3f")
            avg.append(fmt % mean(vals) if vals else "")
        print("| " + " | ".join(avg) + " |")
    print()


warnings = []


def noted(cell, name, label, res):
    """The cell with a reference to the warning the tool printed for this run, if any."""
    if res and res.get("note"):
        warnings.append(f"{name}, `{label}`: {res['note']}")
        return Cell(cell.value, f"{cell.text} [w{len(warnings)}]", cell.fmt)
    return cell


def in_bytes(name):
    return int(info(name)["bytes"])


print("## Streams\n")
coding_words = {"nlq": "non-linear quantiser", "ivlc": "intra VLC table", "alt": "alternate scan",
                "matrices": "custom matrices", "-": "-"}
rows = []
for n in names:
    s, i = streams[n], info(n)
    frames = int(i["nb_read_packets"])
    num, _, den = s["fps"].partition("/")
    secs = frames * int(den or 1) / int(num)
    rows.append([n, "testsrc2 + temporal noise" if s["source"] == "noisy" else s["source"],
                 f"{i['width']}x{i['height']}", i["field_order"], f"{i['pix_fmt']} ({i['profile']})",
                 s["gop"], s["bframes"], ", ".join(coding_words[c] for c in s["coding"].split("+")),
                 f"{frames} at {s['fps']} fps", i["bytes"],
                 "%.1f / %.2f" % (int(s["kbps"]) / 1000, int(i["bytes"]) * 8 / secs / 1e6)])
table(["stream", "source", "size", "fields", "chroma (profile)", "GOP", "B pictures", "coding", "pictures",
       "bytes", "Mbit/s asked / got"], rows, average=False)

print("## Accuracy: size reached / target of `--size N%` (! beyond 1%)\n")
rows = []
for n in names:
    row = [n]
    for p in accuracy:
        res = result(n, "size", f"{p}%")
        row.append(noted(size_cell("size", res, in_bytes(n) * int(p) / 100, mark=True), n, f"--size {p}%", res))
    rows.append(row)
table(["stream"] + [f"{p}%" for p in accuracy], rows)

print("## Equal size: the size mode given the ratio mode's bytes (`--size B`), and ffmpeg re-encoding to B\n")
print("Sizes: the ratio mode's as a fraction of the input, the others' over B. "
      "PSNR in dB against the decoded input.\n")
equal, rows = [], []
for n in names:
    for r in ratios:
        res_r = result(n, "ratio", r)
        if res_r is None or res_r["rc"] != "0":
            rows.append([n, r, missing("ratio", res_r)] + [NA] * 8)
            continue
        b = int(res_r["bytes"])
        res_s, res_e = result(n, "size", f"={r}"), result(n, "reencode", f"={r}")
        p_r, p_s, p_e = psnr_cell("ratio", res_r), psnr_cell("size", res_s), psnr_cell("reencode", res_e)
        d = diff(p_s, p_r)
        equal.append((n, r, d.value))
        rows.append([n, r, Cell(b / in_bytes(n)), p_r, noted(size_cell("size", res_s, b), n, f"--size {b}", res_s), p_s, d,
                     size_cell("reencode", res_e, b), p_e, diff(p_s, p_e), diff(p_e, p_r)])
table(["stream", "ratio", "ratio mode size", "PSNR", "size mode size", "PSNR", "size - ratio", "re-encode size",
       "PSNR", "size - re-encode", "re-encode - ratio"], rows)

print("## Size mode against re-encoding at a share of the input (size: reached / target; PSNR in dB)\n")
header, rows, versus = ["stream"], [], []
for p in percents:
    header += [f"{p}%: size mode size", "PSNR", "re-encode size", "PSNR", "size - re-encode"]
for n in names:
    row = [n]
    for p in percents:
        target = in_bytes(n) * int(p) / 100
        res_s, res_e = result(n, "size", f"{p}%"), result(n, "reencode", f"{p}%")
        p_s, p_e = psnr_cell("size", res_s), psnr_cell("reencode", res_e)
        d = diff(p_s, p_e)
        versus.append((n, p, d.value))
        row += [size_cell("size", res_s, target), p_s, size_cell("reencode", res_e, target), p_e, d]
    rows.append(row)
table(header, rows)

print(f"## `--bitrate` at the rate of {bitrate_percent}% of the input against `--size {bitrate_percent}%`\n")
print(f"Size: reached over {bitrate_percent}% of the input; PSNR in dB against the decoded input.\n")
rows = []
for n in names:
    target = in_bytes(n) * int(bitrate_percent) / 100
    res_b, res_s = result(n, "size", f"rate{bitrate_percent}%"), result(n, "size", f"{bitrate_percent}%")
    p_b, p_s = psnr_cell("size", res_b), psnr_cell("size", res_s)
    rows.append([n, noted(size_cell("size", res_b, target, mark=True), n, "--bitrate", res_b), p_b, p_s,
                 diff(p_b, p_s)])
table(["stream", "--bitrate size", "PSNR", "--size PSNR", "--bitrate - --size"], rows)

print(f"## Speed: whole-process seconds, median of 3, ratio {ratios[0]} against `--size` its bytes\n")
print("Speed: the ratio mode's time over the size mode's (1 = as fast, above 1 = faster).\n")


def seconds(times, key):
    v = times.get(key)
    return NA if v is None else Cell(text="failed") if v == "fail" else Cell(float(v))


rows, speed_one = [], []
for n in names:
    times = read(f"{run}/res/{n}.speed") or {}
    row = [n]
    for threads in ("1", "default"):
        a, b = seconds(times, f"ratio_{threads}"), seconds(times, f"size_{threads}")
        s = Cell(a.value / b.value, fmt="%.2f") if a.value and b.value else NA
        if threads == "1":
            speed_one.append((n, s.value))
        row += [a, b, s]
    rows.append(row)
table(["stream", "ratio mode, 1 thread", "size mode, 1 thread", "speed", "ratio mode, default threads",
       "size mode, default threads", "speed"], rows)

if warnings:
    print("## Warnings the tool printed\n")
    for k, w in enumerate(warnings, 1):
        print(f"- w{k}: {w}")
    print()

print("## Targets\n")
targets = []


def target(what, measured, ok):
    """One row of the targets table; measured is empty when nothing could be measured."""
    verdict = "n/a" if not measured else ("met" if ok else "NOT MET")
    targets.append([what, measured or "not measured", verdict])


def known(points):
    return [x for x in points if x[-1] is not None]


reachable = [(n, p, int(r["bytes"]) / (in_bytes(n) * int(p) / 100) - 1)
             for n in names for p in accuracy for r in [result(n, "size", f"{p}%")]
             if r and r["rc"] == "0" and not r.get("note")]
off = [x for x in reachable if abs(x[2]) > 0.01]
w = max(reachable, key=lambda x: abs(x[2]), default=None)
target("`--size N%` within 1% wherever the tool gives no warning",
       w and f"{len(reachable) - len(off)} of the {len(reachable)} points without a warning "
             f"({len(names) * len(accuracy)} in all); worst {w[0]} at {w[1]}%: {w[2]:+.2%}", not off)
avg = mean(x[2] for x in known(equal)) if known(equal) else None
target("equal size: size mode +0.5 dB over the ratio mode on average", avg is not None and f"{avg:+.2f} dB",
       avg is not None and avg >= 0.5)
w = min(known(equal), key=lambda x: x[2], default=None)
target("equal size: never more than 0.1 dB below the ratio mode",
       w and f"worst {w[0]} at ratio {w[1]}: {w[2]:+.2f} dB", w and w[2] >= -0.1)
w = min(known(versus), key=lambda x: x[2], default=None)
span = f"{percents[-1]}% to {percents[0]}%" if len(percents) > 1 else f"at {percents[0]}%"
target(f"{span}: within 0.5 dB of the re-encode or above it", w and f"worst {w[0]} at {w[1]}%: {w[2]:+.2f} dB",
       w and w[2] >= -0.5)
w = min(known(speed_one), key=lambda x: x[1], default=None)
avg = mean(x[1] for x in known(speed_one)) if w else None
target("one thread: size mode at least 0.75 of the ratio mode's speed (on average)",
       w and f"{avg:.2f} on average; slowest {w[0]}: {w[1]:.2f}", w and avg >= 0.75)
table(["target", "measured", "verdict"], targets, average=False)
EOF
awk -v a="$start" -v b="$(date +%s.%N)" -v m="$made" -v n="$(nproc)" -v t="$TOOL" -v s="$size_mode" 'BEGIN {
    printf "Wall time %.0f s on %d processors (%d streams made in this run); tool %s, size mode %s.\n",
        b - a, n, m, t, (s == "yes" ? "present" : "absent") }'
