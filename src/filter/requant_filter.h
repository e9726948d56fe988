// The transform filter that carries the requantizer into a filter graph:
// MPEG-2 video in, the same type out, one output sample per input sample,
// further ones only when too much output waits, and one more at end of
// stream with what the requantizer holds.
#pragma once

#include <atomic>
#include <cstdint>

#include <ocidl.h>

#include "critsec.h"
#include "irequant_settings.h"
#include "mpeg2requant/requantizer.h"
#include "transform_filter.h"

class RequantFilter : public CTransformFilter, public IRequantSettings, public ISpecifyPropertyPages {
public:
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    ~RequantFilter() override;

    HRESULT CheckInputType(const CMediaType* mtIn) override;
    HRESULT CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProperties) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT StartStreaming() override;
    HRESULT StopStreaming() override;
    HRESULT Receive(IMediaSample* pSample) override;
    HRESULT EndOfStream() override;

    // IRequantSettings
    STDMETHODIMP GetRatioPercent(LONG* pRatioPercent) override;
    STDMETHODIMP SetRatioPercent(LONG ratioPercent) override;
    STDMETHODIMP Reserved1(LONG, LONG, LONG) override;
    STDMETHODIMP Reserved2(LONG, LONG, LONG) override;
    STDMETHODIMP GetStatistics(LONG* pPictureCount, double* pFrameRate) override;

    // ISpecifyPropertyPages
    STDMETHODIMP GetPages(CAUUID* pPages) override;

private:
    explicit RequantFilter(LPUNKNOWN pUnk);

    // The per-instance registry key "CLSID\{filter}\Settings\<index>", opened
    // or created; null when that fails.
    HKEY OpenSettingsKey() const;
    void LoadSettings();
    void SaveSettings();
    static uint32_t RequantizerRatio(LONG ratioPercent);
    void CopyStatistics();

    CCritSec m_csSettings;    // m_ratioPercent and the registry access
    CCritSec m_csStatistics;  // m_statistics
    mpeg2requant::Requantizer m_requantizer;
    mpeg2requant::Stats m_statistics;  // as of the last sample, for other threads
    int32_t m_ratioPercent;
    const int32_t m_instanceIndex;
};

// RequantFilter objects alive in the process; the next filter's instance index.
extern std::atomic<int32_t> g_liveFilterCount;
