#!/usr/bin/env bash
# The zip for Windows users: exactly the two filter modules, each in its folder (x64: a 64-bit PE32+ DLL, x86: a
# 32-bit PE32 DLL, both stripped and exporting what regsvr32 and COM call), the settings header as the sources
# have it, a text that pairs each module with the regsvr32 of its own kind, and the licence as the sources have
# it, with Windows' line ends.
#   check_windows_zip.sh ZIP SOURCE_DIR WORKDIR
set -uo pipefail
zip=$1 source=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
failures=()
fail() {
    echo "FAILED: $1" >&2
    failures+=("$1")
}

[ -f "$zip" ] || { echo "FAILED: no $zip" >&2; exit 1; }
entries=$(cmake -E tar tf "$zip" | grep -v '/$' | sort)
echo "-- $(basename "$zip"): $(echo $entries)"
expected=$(printf '%s\n' LICENSE.txt README.txt irequant_settings.h x64/corvane_requant.ax x86/corvane_requant.ax | sort)
[ "$entries" = "$expected" ] || fail "the zip holds $(echo $entries), not $(echo $expected)"
(cd "$work" && cmake -E tar xf "$zip") || { fail "cannot unpack $zip"; }

#   check_module FOLDER FILE_TYPE MINGW_TRIPLET
check_module() {
    local module=$work/$1/corvane_requant.ax
    [ -f "$module" ] || return
    local type
    type=$(file -b "$module")
    [[ $type == "$2"* ]] || fail "$1/corvane_requant.ax is '$type', not a $2"
    local sections exports
    sections=$("$3-objdump" -h "$module" | awk '$2 ~ /^\./ { print $2 }')
    ! grep -q '^\.debug' <<<"$sections" || fail "$1/corvane_requant.ax keeps its debugging sections"
    exports=$("$3-objdump" -p "$module")
    for name in DllRegisterServer DllUnregisterServer DllGetClassObject DllCanUnloadNow; do
        grep -qw "$name" <<<"$exports" || fail "$1/corvane_requant.ax does not export $name"
    done
}
check_module x64 "PE32+ executable (DLL)" x86_64-w64-mingw32
check_module x86 "PE32 executable (DLL)" i686-w64-mingw32

cmp -s "$work/irequant_settings.h" "$source/src/filter/irequant_settings.h" ||
    fail "irequant_settings.h in the zip is not the one of the sources"
readme=$(tr -d '\r' <"$work/README.txt" 2>/dev/null)
for line in 'System32\regsvr32 x64\corvane_requant.ax' 'SysWOW64\regsvr32 x86\corvane_requant.ax'; do
    grep -qF "$line" <<<"$readme" || fail "README.txt does not say to register with $line"
done

if [ -f "$work/LICENSE.txt" ]; then
    tr -d '\r' <"$work/LICENSE.txt" | cmp -s - "$source/LICENSE" ||
        fail "LICENSE.txt in the zip is not the LICENSE of the sources"
    lines=$(wc -l <"$work/LICENSE.txt")
    crlf=$(grep -c $'\r$' "$work/LICENSE.txt")
    [ "$lines" -gt 0 ] && [ "$crlf" -eq "$lines" ] || fail "LICENSE.txt ends $crlf of its $lines lines with CR LF"
fi

if [ ${#failures[@]} -gt 0 ]; then
    printf 'The Windows zip is wrong:\n' >&2
    printf '  %s\n' "${failures[@]}" >&2
    exit 1
fi
echo "the zip holds both modules, each of its kind, the header, how to register them and the licence"
