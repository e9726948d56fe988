#!/usr/bin/env bash
# Installs what is missing, builds the native and Windows trees and runs every test.
# REQUANT_JOBS sets how many jobs build and test at once (all processors by default).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${PACKAGING_PACKAGES[@]}" git googletest libgtest-dev libbenchmark-dev \
    ffmpeg mpeg2dec dvdauthor genisoimage libdvdread-dev libdvdnav-dev mingw-w64 wine wine64 wine32:i386 xvfb xauth imagemagick \
    clang libclang-rt-14-dev gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good \
    gstreamer1.0-plugins-bad mkvtoolnix

jobs=${REQUANT_JOBS:-$(nproc)}
root=$PWD
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release -DREQUANT_WERROR=ON
cmake --build build-win -j"$jobs"
cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DCMAKE_BUILD_TYPE=Release -DREQUANT_WERROR=ON
cmake --build build-win32 -j"$jobs"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREQUANT_WERROR=ON -DREQUANT_SANITIZE=ON
cmake --build build-asan -j"$jobs"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREQUANT_WERROR=ON -DREQUANT_TSAN=ON
cmake --build build-tsan -j"$jobs" --target mpeg2requant engine_tests
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DREQUANT_FUZZ=ON -DREQUANT_SANITIZE=ON
cmake --build build-fuzz -j"$jobs"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DREQUANT_WERROR=ON -DREQUANT_WIN_BUILD_DIR="$root/build-win" \
    -DREQUANT_WIN32_BUILD_DIR="$root/build-win32" \
    -DREQUANT_ASAN_BUILD_DIR="$root/build-asan" -DREQUANT_FUZZ_BUILD_DIR="$root/build-fuzz" \
    -DREQUANT_TSAN_BUILD_DIR="$root/build-tsan"
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
