# Installs the Debian packages given as arguments that are not installed yet
# (one apt-get update, then apt-get install -y), as root or through sudo.
ensure_packages() {
    local missing=()
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}"
    ensure_architectures "${missing[@]}"
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# A package of another architecture (wine32:i386) can be found only once dpkg knows that architecture; run by
# ensure_packages, with its sudo.
ensure_architectures() {
    local p arch
    for p in "$@"; do
        [ "$p" = "${p%:*}" ] && continue
        arch=${p##*:}
        [ "$arch" = "$(dpkg --print-architecture)" ] && continue
        dpkg --print-foreign-architectures | grep -qx "$arch" || "${sudo[@]}" dpkg --add-architecture "$arch"
    done
}

# libav* for the CLI's container path, libdvdread for its disc images, GStreamer's development files for the element.
BUILD_PACKAGES=(cmake make g++ pkg-config libavformat-dev libavcodec-dev libavutil-dev libdvdread-dev
    libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev)

# What packs and checks the installation: dpkg-shlibdeps for the Debian package's dependencies, groff and man for
# the manual page, file for the Windows modules' kinds.
PACKAGING_PACKAGES=(dpkg-dev file groff-base man-db)
