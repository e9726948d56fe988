#include "requant_filter.h"

#include <dvdmedia.h>
#include <evcode.h>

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

namespace {

// The requantizer's buffers in a filter graph: the input sample's own output
// sample first, then delivery buffers without times or flags; each goes
// downstream as soon as it is filled.
class SampleDelivery final : public mpeg2requant::OutputBuffers {
public:
    // own is the input sample's output sample, null at the end of the stream.
    SampleDelivery(CBaseOutputPin& pin, IMediaSample* own) : m_pin(pin), m_own(own) {}
    ~SampleDelivery() override { ReleaseFurther(); }
    SampleDelivery(const SampleDelivery&) = delete;
    SampleDelivery& operator=(const SampleDelivery&) = delete;

    mpeg2requant::Buffer acquire(mpeg2requant::OutputPurpose purpose, uint32_t) override {
        ReleaseFurther();
        if (purpose == mpeg2requant::OutputPurpose::sample) {
            m_sample = m_own;
        } else if (SUCCEEDED(m_pin.GetDeliveryBuffer(&m_further, nullptr, nullptr, 0))) {
            m_sample = m_further;
        } else {
            return {};
        }
        BYTE* data = nullptr;
        if (FAILED(m_sample->GetPointer(&data)) || !data) return {};
        return {data, static_cast<uint32_t>(m_sample->GetSize())};
    }

    bool deliver(uint32_t count) override {
        m_sample->SetActualDataLength(static_cast<long>(count));
        m_delivered = m_pin.Deliver(m_sample);
        ReleaseFurther();
        return m_delivered == S_OK;
    }

    // The last delivery's result: S_OK when none was refused.
    HRESULT Delivered() const { return m_delivered; }

private:
    void ReleaseFurther() {
        if (m_further) m_further->Release();
        m_further = nullptr;
    }

    CBaseOutputPin& m_pin;
    IMediaSample* const m_own;
    IMediaSample* m_sample = nullptr;   // the one last lent
    IMediaSample* m_further = nullptr;  // a delivery buffer of ours, until delivered
    HRESULT m_delivered = S_OK;
};

}  // namespace

void RequantFilter::CopyStatistics() {
    const mpeg2requant::Stats statistics = m_requantizer.stats();
    CAutoLock lock(&m_csStatistics);
    m_statistics = statistics;
}

HRESULT RequantFilter::Receive(IMediaSample* pSample) {
    IMediaSample* pOut = nullptr;
    HRESULT hr = InitializeOutputSample(pSample, &pOut);
    if (FAILED(hr)) return hr;
    BYTE* input = nullptr;
    pSample->GetPointer(&input);
    // Output that did not fit the sample's buffer leads the next sample's;
    // only when too much waits does it leave in further buffers now, so
    // that it cannot pile up from sample to sample.
    SampleDelivery delivery(*m_pOutput, pOut);
    const mpeg2requant::Result result =
        m_requantizer.feed(input, static_cast<size_t>(pSample->GetActualDataLength()), delivery);
    pOut->Release();
    CopyStatistics();
    switch (result) {
        case mpeg2requant::Result::done:
        case mpeg2requant::Result::outputLost:  // the stream goes on without it
            return S_OK;
        case mpeg2requant::Result::stopped:
            // Downstream's refusal goes upstream, as the base class's Receive passes it on.
            if (delivery.Delivered() != S_OK) return delivery.Delivered();
            hr = E_UNEXPECTED;  // the output sample had no buffer
            break;
        case mpeg2requant::Result::noMemory:
            hr = E_OUTOFMEMORY;
            break;
        case mpeg2requant::Result::badSample:
            hr = E_INVALIDARG;
            break;
    }
    NotifyEvent(EC_ERRORABORT, hr, 0);
    return hr;
}

HRESULT RequantFilter::EndOfStream() {
    // One sample even when the requantizer holds nothing, then more while it still does.
    SampleDelivery delivery(*m_pOutput, nullptr);
    m_requantizer.finish(delivery);
    CopyStatistics();
    return CTransformFilter::EndOfStream();
}

HRESULT RequantFilter::StartStreaming() {
    {
        // Under the settings lock, so that a ratio set meanwhile is not overwritten.
        CAutoLock lock(&m_csSettings);
        mpeg2requant::Settings settings;
        settings.ratioPercent = RequantizerRatio(m_ratioPercent);
        m_requantizer.reset(settings);
    }
    CopyStatistics();
    return S_OK;
}

HRESULT RequantFilter::StopStreaming() {
    m_requantizer.release();
    return S_OK;
}
