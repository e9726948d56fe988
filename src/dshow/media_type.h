// AM_MEDIA_TYPE with value semantics, and the helpers for media types that
// travel through COM (allocated with the task allocator).
#pragma once

#include <windows.h>
#include <dshow.h>

class CMediaType : public AM_MEDIA_TYPE {
public:
    CMediaType();
    CMediaType(const AM_MEDIA_TYPE& other);
    CMediaType(const CMediaType& other);
    CMediaType& operator=(const AM_MEDIA_TYPE& other);
    CMediaType& operator=(const CMediaType& other);
    ~CMediaType();

    // Same major type, subtype and format type, and a format block of the
    // same length and bytes.
    bool operator==(const CMediaType& other) const;
    bool operator!=(const CMediaType& other) const { return !(*this == other); }

    // Copies other into this type; E_OUTOFMEMORY leaves this type empty.
    HRESULT Set(const AM_MEDIA_TYPE& other);
    // Replaces the format block with a copy of cb bytes at pFormat.
    bool SetFormat(const BYTE* pFormat, ULONG cb);
    // A null major type or format type leaves the choice to the other side.
    bool IsPartiallySpecified() const;
    // Every GUID of partial that is not null equals this type's.
    bool MatchesPartial(const CMediaType& partial) const;
    void InitMediaType();
};

void FreeMediaType(AM_MEDIA_TYPE& mt);
HRESULT CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource);
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* pSrc);
void DeleteMediaType(AM_MEDIA_TYPE* pmt);
