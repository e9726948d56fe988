/*
 * Manages what an AM_MEDIA_TYPE owns: a format block from the task allocator and a counted
 * reference in pUnk. The free functions do the copying and releasing for plain structures, and
 * CMediaType builds its constructors, assignment and destructor on them. A nonzero cbFormat is
 * what marks the format block as owned, so length and pointer have to change together.
 */
#include "media_type.h"

#include <cstring>

void FreeMediaType(AM_MEDIA_TYPE& mt) {
    if (mt.cbFormat != 0) CoTaskMemFree(mt.pbFormat);
    mt.cbFormat = 0;
    mt.pbFormat = nullptr;
    if (mt.pUnk) {
        mt.pUnk->Release();
        mt.pUnk = nullptr;
    }
}

// Overwrites the target without releasing anything, so the target must not own a block or a
// reference on entry.
HRESULT CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource) {
    *pmtTarget = *pmtSource;
    if (pmtSource->cbFormat != 0) {
        pmtTarget->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(pmtSource->cbFormat));
        if (!pmtTarget->pbFormat) {
            pmtTarget->cbFormat = 0;
            // The structure copy brought over the source's pUnk without a reference of its own;
            // clearing it keeps a later FreeMediaType from releasing one too many.
            pmtTarget->pUnk = nullptr;
            return E_OUTOFMEMORY;
        }
        std::memcpy(pmtTarget->pbFormat, pmtSource->pbFormat, pmtSource->cbFormat);
    }
    if (pmtTarget->pUnk) pmtTarget->pUnk->AddRef();
    return S_OK;
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* pSrc) {
    auto* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
    if (!pmt) return nullptr;
    if (FAILED(CopyMediaType(pmt, pSrc))) {
        // A failed copy owns nothing, so only the structure itself is freed.
        CoTaskMemFree(pmt);
        return nullptr;
    }
    return pmt;
}

void DeleteMediaType(AM_MEDIA_TYPE* pmt) {
    if (!pmt) return;
    FreeMediaType(*pmt);
    CoTaskMemFree(pmt);
}

// The base is zeroed first because InitMediaType frees the old contents, and uninitialised fields
// would make it free garbage.
CMediaType::CMediaType() : AM_MEDIA_TYPE() { InitMediaType(); }

CMediaType::CMediaType(const AM_MEDIA_TYPE& other) : AM_MEDIA_TYPE() {
    InitMediaType();
    // A constructor has no result to return, so a failed copy shows only as an empty type.
    Set(other);
}

CMediaType::CMediaType(const CMediaType& other) : AM_MEDIA_TYPE() {
    InitMediaType();
    Set(other);
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& other) {
    Set(other);
    return *this;
}

CMediaType& CMediaType::operator=(const CMediaType& other) {
    Set(other);
    return *this;
}

CMediaType::~CMediaType() { FreeMediaType(*this); }

void CMediaType::InitMediaType() {
    FreeMediaType(*this);
    std::memset(static_cast<AM_MEDIA_TYPE*>(this), 0, sizeof(AM_MEDIA_TYPE));
    lSampleSize = 1;
    bFixedSizeSamples = TRUE;
}

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& other) {
    // Without this test, self-assignment would free the block that is about to be copied.
    if (&other == this) return S_OK;
    FreeMediaType(*this);
    const HRESULT hr = CopyMediaType(this, &other);
    // After a failed copy the GUIDs are already the source's; this resets them along with the
    // rest.
    if (FAILED(hr)) InitMediaType();
    return hr;
}

bool CMediaType::SetFormat(const BYTE* pFormat, ULONG cb) {
    // The new block is filled before the old one is freed. A failed allocation thus leaves the
    // type unchanged, and pFormat may point into the current block. With cb 0 the block is dropped
    // and pFormat is not read.
    BYTE* copy = nullptr;
    if (cb != 0) {
        copy = static_cast<BYTE*>(CoTaskMemAlloc(cb));
        if (!copy) return false;
        std::memcpy(copy, pFormat, cb);
    }
    if (cbFormat != 0) CoTaskMemFree(pbFormat);
    pbFormat = copy;
    cbFormat = cb;
    return true;
}

bool CMediaType::operator==(const CMediaType& other) const {
    return majortype == other.majortype && subtype == other.subtype && formattype == other.formattype &&
           cbFormat == other.cbFormat && (cbFormat == 0 || std::memcmp(pbFormat, other.pbFormat, cbFormat) == 0);
}

bool CMediaType::IsPartiallySpecified() const {
    return majortype == GUID_NULL || subtype == GUID_NULL || formattype == GUID_NULL;
}

// A null GUID in partial accepts anything: one that sets only the major type matches each type
// with that major type. The format blocks are compared only when partial names a format type.
bool CMediaType::MatchesPartial(const CMediaType& partial) const {
    if (partial.majortype != GUID_NULL && majortype != partial.majortype) return false;
    if (partial.subtype != GUID_NULL && subtype != partial.subtype) return false;
    if (partial.formattype != GUID_NULL) {
        if (formattype != partial.formattype) return false;
        if (cbFormat != partial.cbFormat) return false;
        if (cbFormat != 0 && std::memcmp(pbFormat, partial.pbFormat, cbFormat) != 0) return false;
    }
    return true;
}
