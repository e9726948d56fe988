#!/usr/bin/env bash
# Installs the build tree as a user would and checks what lands where, then runs the installed tool on a bare video
# stream and on a transport stream (which needs the container module, found from the tool's own directory).
#   check_installation.sh tree BUILD_DIR WORKDIR LIBDIR PLUGIN_BUILT   cmake --install BUILD_DIR --prefix WORKDIR/prefix
#   check_installation.sh deb BUILD_DIR WORKDIR LIBDIR PLUGIN_BUILT    cpack -G DEB, its contents, its dependencies,
#                                                                      apt-get's plan for it and the tool run from
#                                                                      the package unpacked
# LIBDIR is the library directory below the prefix (CMAKE_INSTALL_LIBDIR); PLUGIN_BUILT is 1 where the GStreamer
# element is built, so that it must be installed too.
set -uo pipefail
mode=$1 build=$(cd "$2" && pwd) work=$3 libdir=$4 plugin_built=$5
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

failures=()
fail() {
    echo "FAILED: $1" >&2
    failures+=("$1")
}
finish() {
    if [ ${#failures[@]} -gt 0 ]; then
        printf 'The %s installation failed:\n' "$mode" >&2
        printf '  %s\n' "${failures[@]}" >&2
        exit 1
    fi
    echo "the $mode installation holds what it should, and the installed tool runs"
    exit 0
}

# The files expected below the prefix, one a line.
man_page=share/man/man1/mpeg2requant.1
[ "$mode" = deb ] && man_page=$man_page.gz
copyright=share/doc/mpeg2requant/copyright
expected=(bin/mpeg2requant "$man_page" share/doc/mpeg2requant/README.md "$copyright"
          "$libdir/mpeg2requant/mpeg2requant_containers.so")
plugin=
if [ "$plugin_built" = 1 ]; then
    plugins_dir=$(pkg-config --variable=pluginsdir gstreamer-1.0)
    gst_prefix=$(pkg-config --variable=prefix gstreamer-1.0)
    plugin=${plugins_dir#"$gst_prefix"/}/libgstmpeg2requant.so
    expected+=("$plugin")
fi

case $mode in
    tree)
        prefix=$work/prefix
        cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
            { cat "$work/install.log" >&2; fail "cmake --install $build --prefix $prefix failed"; finish; }
        installed=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
        ;;
    deb)
        cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package" >"$work/cpack.log" 2>&1 ||
            { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; finish; }
        debs=("$work"/package/mpeg2requant_*.deb)
        [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] ||
            { fail "cpack made no single mpeg2requant_*.deb: ${debs[*]}"; finish; }
        deb=${debs[0]}
        echo "-- $(basename "$deb")"
        dpkg-deb -I "$deb"
        arch=$(dpkg --print-architecture)
        [ "$(basename "$deb")" = "mpeg2requant_$(dpkg-deb -f "$deb" Version)_$arch.deb" ] ||
            fail "$(basename "$deb") is not named as apt-get and dpkg expect (package_version_$arch.deb)"
        outside=$(dpkg-deb -c "$deb" | awk '{ print $6 }' | grep -v -e '^\./$' -e '^\./usr/')
        [ -z "$outside" ] || fail "the package puts files outside /usr: $outside"
        installed=$(dpkg-deb -c "$deb" | awk '/^[-l]/ { print $6 }' | sed 's|^\./usr/||' | sort)
        dpkg -x "$deb" "$work/root" || { fail "dpkg -x $deb failed"; finish; }
        prefix=$work/root/usr
        ;;
    *)
        echo "unknown mode '$mode'" >&2
        exit 2
        ;;
esac

missing=$(comm -23 <(printf '%s\n' "${expected[@]}" | sort) <(echo "$installed"))
extra=$(comm -13 <(printf '%s\n' "${expected[@]}" | sort) <(echo "$installed"))
[ -z "$missing" ] || fail "missing from the installation: $(echo $missing)"
[ -z "$extra" ] || fail "installed but not expected: $(echo $extra)"

# The package's dependencies are the packages of the libraries its programs and modules are linked with.
if [ "$mode" = deb ]; then
    # The package that holds an installed file, where dpkg may know it under /usr or without (merged /usr).
    package_of() {
        local path=$1 owner candidate
        for candidate in "$path" "/usr${path#/usr}" "${path#/usr}"; do
            owner=$(dpkg -S "$candidate" 2>/dev/null | head -n 1) && [ -n "$owner" ] &&
                { echo "${owner%%[:,]*}"; return; }
        done
        return 1
    }
    needed=()
    while read -r file; do
        for soname in $(objdump -p "$file" | awk '$1 == "NEEDED" { print $2 }'); do
            # ldd names the dynamic loader by its path alone.
            path=$(ldd "$file" | awk -v soname="$soname" '
                $1 == soname && $3 ~ /^\// { print $3; exit }
                substr($1, length($1) - length(soname)) == "/" soname { print $1; exit }')
            [ -n "$path" ] || { fail "$soname, which ${file#"$prefix"/} needs, is not found on this system"; continue; }
            package=$(package_of "$path") || { fail "no package holds $path"; continue; }
            needed+=("$package")
        done
    done < <(find "$prefix" -type f -exec sh -c 'head -c 4 "$1" | grep -q ELF' _ {} \; -print)
    depends=$(dpkg-deb -f "$deb" Depends | tr ',|' '\n\n' | awk '{ print $1 }' | sort -u)
    needed_sorted=$(printf '%s\n' "${needed[@]}" | sort -u)
    echo "-- Depends: $(echo $depends)"
    echo "-- the packages of the linked libraries: $(echo $needed_sorted)"
    [ ${#needed[@]} -gt 0 ] || fail "no linked library found in the package's programs"
    [ "$depends" = "$needed_sorted" ] ||
        fail "Depends names $(echo $depends), the linked libraries come from $(echo $needed_sorted)"
    echo "$depends" | grep -q '^libavformat' || fail "Depends does not name libavformat's package"
    # What apt-get install ./mpeg2requant_*.deb would do, without doing it: its dependencies are packages apt knows.
    apt-get install -s -o Debug::NoLocking=1 "$deb" >"$work/apt.log" 2>&1 &&
        grep -q '^Inst mpeg2requant ' "$work/apt.log" ||
        { cat "$work/apt.log" >&2; fail "apt-get would not install $(basename "$deb")"; }
fi

# The licence, in Debian's machine-readable copyright format, with the LGPL's text where it points.
if [ -f "$prefix/$copyright" ]; then
    head -n 1 "$prefix/$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "$copyright does not start with the machine-readable format's Format line"
    grep -qx 'Files: \*' "$prefix/$copyright" || fail "$copyright has no Files: * paragraph"
    [ "$(grep -cx 'License: LGPL-2.1+' "$prefix/$copyright")" -eq 2 ] ||
        fail "$copyright does not name LGPL-2.1+ for the files and as a license paragraph"
    grep -q '/usr/share/common-licenses/LGPL-2.1\.$' "$prefix/$copyright" ||
        fail "$copyright does not point at /usr/share/common-licenses/LGPL-2.1"
    [ -f /usr/share/common-licenses/LGPL-2.1 ] || fail "this system has no /usr/share/common-licenses/LGPL-2.1"
fi

# The installed tool, on a bare stream and a transport stream with audio, each judged by ffmpeg.
tool=$prefix/bin/mpeg2requant
"$tool" --version | grep -qx "mpeg2requant [0-9.]*" || fail "the installed tool does not tell its version"
man -l "$prefix/$man_page" 2>&1 | grep -q "mpeg2requant" || fail "man -l cannot show the installed page"
frames() {
    ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1" | head -n 1
}
streams=$work/streams
mkdir -p "$streams"
for format in mpeg2video mpegts; do
    name=input.$([ $format = mpegts ] && echo ts || echo m2v)
    audio=(-map 1:a -c:a mp2)
    [ $format = mpeg2video ] && audio=()
    ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=352x288:rate=25 \
        -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -map 0:v "${audio[@]}" -c:v mpeg2video -b:v 2M \
        -g 12 -bf 2 -f $format "$streams/$name" || { fail "ffmpeg could not make $name"; continue; }
    output=$streams/output.${name#*.}
    "$tool" -q -r 2 "$streams/$name" "$output" || { fail "the installed tool failed on $name"; continue; }
    errors=$(ffmpeg -nostdin -v error -xerror -i "$output" -f null - 2>&1) && [ -z "$errors" ] ||
        fail "the installed tool's output of $name does not decode cleanly: $errors"
    [ "$(frames "$output")" = "$(frames "$streams/$name")" ] ||
        fail "the installed tool's output of $name has $(frames "$output") pictures, $name $(frames "$streams/$name")"
    kind=$(ffprobe -v error -show_entries format=format_name -of csv=p=0 "$output")
    [ $format = mpeg2video ] || [ "$kind" = mpegts ] || fail "the installed tool wrote $name back as '$kind'"
done

# The element loads from where it was installed, with a registry of its own.
if [ -n "$plugin" ]; then
    GST_REGISTRY=$work/gst-registry.bin gst-inspect-1.0 "$prefix/$plugin" >"$work/gst-inspect.log" 2>&1 ||
        { cat "$work/gst-inspect.log" >&2; fail "gst-inspect-1.0 cannot load the installed $plugin"; }
    # The plugin declares the project's licence, and no origin it does not have.
    grep -qE '^ +License +LGPL$' "$work/gst-inspect.log" || fail "gst-inspect-1.0 does not tell the plugin's licence as LGPL"
    grep -qE '^ +Origin URL +Unknown package origin$' "$work/gst-inspect.log" ||
        fail "gst-inspect-1.0 tells the plugin's origin as '$(grep 'Origin URL' "$work/gst-inspect.log")'"
fi
finish
