#include "requant_filter.h"

#include <dvdmedia.h>

#include <new>

std::atomic<int32_t> g_liveFilterCount{0};

CUnknown* WINAPI RequantFilter::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    auto* filter = new (std::nothrow) RequantFilter(pUnk);
    if (!filter && phr) *phr = E_OUTOFMEMORY;
    return filter;
}

RequantFilter::RequantFilter(LPUNKNOWN pUnk)
    : CTransformFilter(nullptr, pUnk, CLSID_RequantFilter),
      m_ratioPercent(100),
      m_instanceIndex(g_liveFilterCount.fetch_add(1)) {
    LoadSettings();
}

RequantFilter::~RequantFilter() {
    g_liveFilterCount.fetch_sub(1);
    SaveSettings();
}

STDMETHODIMP RequantFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IRequantSettings) return GetInterface(static_cast<IRequantSettings*>(this), ppv);
    if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT RequantFilter::CheckInputType(const CMediaType* mtIn) {
    if (!mtIn) return E_POINTER;
    // The format block is taken as it comes: the engine reads the stream's own headers.
    if (mtIn->majortype == MEDIATYPE_Video && mtIn->subtype == MEDIASUBTYPE_MPEG2_VIDEO &&
        mtIn->formattype == FORMAT_MPEG2Video) {
        return S_OK;
    }
    return E_FAIL;
}

HRESULT RequantFilter::CheckTransform(const CMediaType* mtIn, const CMediaType* mtOut) {
    if (!mtIn || !mtOut) return E_POINTER;
    return *mtIn == *mtOut ? S_OK : E_FAIL;
}

HRESULT RequantFilter::GetMediaType(int iPosition, CMediaType* pMediaType) {
    if (!InputConnected()) return E_UNEXPECTED;
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    if (!pMediaType) return E_POINTER;
    return pMediaType->Set(m_pInput->CurrentMediaType());
}

HRESULT RequantFilter::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProperties) {
    if (!InputConnected()) return E_UNEXPECTED;
    if (!pAlloc || !pProperties) return E_POINTER;

    IMemAllocator* inputAllocator = nullptr;
    if (FAILED(m_pInput->GetAllocator(&inputAllocator))) return E_UNEXPECTED;
    ALLOCATOR_PROPERTIES inputProps = {};
    const HRESULT propsResult = inputAllocator->GetProperties(&inputProps);
    inputAllocator->Release();
    if (FAILED(propsResult)) return E_UNEXPECTED;

    // Two buffers, each as large as one upstream buffer: the engine's output
    // for a sample rarely exceeds its input, and its spill buffer takes the rest.
    pProperties->cBuffers = 2;
    pProperties->cbBuffer = inputProps.cbBuffer;
    ALLOCATOR_PROPERTIES actual = {};
    const HRESULT hr = pAlloc->SetProperties(pProperties, &actual);
    if (FAILED(hr)) return hr;
    if (actual.cBuffers < 2 || actual.cbBuffer < pProperties->cbBuffer) return E_FAIL;
    return S_OK;
}

HRESULT RequantFilter::Transform(IMediaSample* pIn, IMediaSample* pOut) {
    if (!pIn || !pOut) return E_POINTER;
    BYTE* input = nullptr;
    BYTE* output = nullptr;
    pIn->GetPointer(&input);
    pOut->GetPointer(&output);
    const auto inputLength = static_cast<uint32_t>(pIn->GetActualDataLength());
    const auto outputSize = static_cast<uint32_t>(pOut->GetSize());

    int32_t count = 0;
    if (m_engine.beginSample(input, inputLength, output, outputSize) == 1) count = m_engine.finishSample();
    pOut->SetActualDataLength(count);
    return S_OK;
}

uint32_t RequantFilter::DeliverDrained(uint32_t (RequantEngine::*drain)(uint8_t*, uint32_t)) {
    IMediaSample* sample = nullptr;
    if (FAILED(m_pOutput->GetDeliveryBuffer(&sample, nullptr, nullptr, 0))) return 0;
    BYTE* buffer = nullptr;
    uint32_t count = 0;
    if (SUCCEEDED(sample->GetPointer(&buffer)) && buffer) {
        count = (m_engine.*drain)(buffer, static_cast<uint32_t>(sample->GetSize()));
        sample->SetActualDataLength(static_cast<long>(count));
        if (m_pOutput->Deliver(sample) != S_OK) count = 0;
    }
    sample->Release();
    return count;
}

HRESULT RequantFilter::Receive(IMediaSample* pSample) {
    const HRESULT hr = CTransformFilter::Receive(pSample);
    if (hr != S_OK) return hr;
    // Output that did not fit the sample's buffer leads the next sample's;
    // only when too much is pending does it leave in further buffers now, so
    // that the engine's spill cannot pile up from sample to sample.
    while (m_engine.spillDue() && DeliverDrained(&RequantEngine::drainSpill) > 0) {
    }
    return hr;
}

HRESULT RequantFilter::EndOfStream() {
    // One sample even when the engine holds nothing, then more while it still does.
    if (DeliverDrained(&RequantEngine::drainAtEnd) > 0) {
        while (m_engine.spillLength + m_engine.carryLength > 0 && DeliverDrained(&RequantEngine::drainAtEnd) > 0) {
        }
    }
    return CTransformFilter::EndOfStream();
}

HRESULT RequantFilter::StartStreaming() {
    m_engine.reset();
    PassRatioToEngine(m_ratioPercent);
    return S_OK;
}

HRESULT RequantFilter::StopStreaming() {
    m_engine.releaseBuffers();
    return S_OK;
}
