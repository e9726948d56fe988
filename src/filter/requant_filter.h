// The transform filter that carries the requantization engine into a
// filter graph: MPEG-2 video in, the same type out, one output sample per
// input sample, and one more at end of stream with what the engine holds.
#pragma once

#include <atomic>
#include <cstdint>

#include <ocidl.h>

#include "critsec.h"
#include "irequant_settings.h"
#include "requant_engine.h"
#include "transform_filter.h"

class RequantFilter : public CTransformFilter, public IRequantSettings, public ISpecifyPropertyPages {
public:
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    ~RequantFilter() override;

    HRESULT Transform(IMediaSample* pIn, IMediaSample* pOut) override;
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
    void PassRatioToEngine(LONG ratioPercent);
    // Delivers one output sample, without times or flags, filled by one of
    // the engine's drains; the number of bytes it carried, 0 when no buffer
    // could be had or the delivery failed.
    uint32_t DeliverDrained(uint32_t (RequantEngine::*drain)(uint8_t*, uint32_t));

    CCritSec m_csSettings;  // m_ratioPercent and the registry access
    RequantEngine m_engine;
    int32_t m_ratioPercent;
    const int32_t m_instanceIndex;
};

// RequantFilter objects alive in the process; the next filter's instance index.
extern std::atomic<int32_t> g_liveFilterCount;
