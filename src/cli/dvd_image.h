// DVD-Video images: an ISO 9660 / UDF file such as `genisoimage -dvd-video`
// makes, read through libdvdread, and a folder made into one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

struct dvd_reader_s;

// Whether a path names an image by its ending (.iso, any case).
bool isDvdImageName(const std::string& path);

// The files of an image's VIDEO_TS folder, which is what libdvdread reads of
// a disc: the IFOs and BUPs, the menu VOBs and the title VOBs.
class DvdImage {
public:
    // Fails with a message when libdvdread cannot open `path` as a DVD-Video image.
    explicit DvdImage(const std::string& path);
    ~DvdImage();
    DvdImage(const DvdImage&) = delete;
    DvdImage& operator=(const DvdImage&) = delete;

    // Its VIDEO_TS folder's files by name (VIDEO_TS.IFO, VTS_01_1.VOB, ...) with their sizes in bytes.
    const std::map<std::string, uint64_t>& files() const { return m_files; }
    // The bytes of one of them to `take`, in blocks of at most 1 MiB.
    void read(const std::string& name, const std::function<void(const uint8_t*, size_t)>& take) const;

private:
    // Where a file lies for libdvdread: a title set (0 the VMG), a domain, and
    // for a title VOB its first sector within the title set's title VOBs.
    struct Place {
        int titleSet = 0;
        int domain = 0;
        uint32_t firstSector = 0;
    };
    void add(const std::string& name, const Place& place, uint64_t bytes);

    std::string m_path;
    std::string m_log;  // libdvdread's first error
    dvd_reader_s* m_reader = nullptr;
    std::map<std::string, uint64_t> m_files;
    std::map<std::string, Place> m_places;
};

// The program that makes images: genisoimage, or xorriso as mkisofs; empty when neither is on the PATH.
std::string imageMaker();

// The disc root `folder` (holding VIDEO_TS) made into the image `image` by
// `maker`; the maker's message when it fails, empty when it does not.
std::string makeDvdImage(const std::string& maker, const std::string& folder, const std::string& image);
// The bytes the image of `folder` would take; fails with the maker's message.
uint64_t dvdImageBytes(const std::string& maker, const std::string& folder);
