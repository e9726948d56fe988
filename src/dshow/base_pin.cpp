/*
 * Joins two pins on a media type and an allocator, then passes samples and stream events across
 * the link. Connect picks candidate types through AgreeMediaType and TryMediaTypes, and
 * AttemptConnection carries one candidate through CheckConnect, CheckMediaType, SetMediaType, the
 * peer's ReceiveConnection and CompleteConnect, where an output pin settles the allocator. A
 * failed attempt undoes its steps, so the next candidate starts from an unconnected pin. Active
 * must commit the allocator before GetDeliveryBuffer can supply samples for Deliver, and Inactive
 * decommits it. Connection state changes under the filter's lock and while the filter is stopped.
 */
#include "base_pin.h"

#include <cwchar>
#include <initializer_list>
#include <new>

namespace {

// Enumerates the types a pin proposes by asking it position by position;
// holds a reference to the pin (and so to its filter).
class CEnumMediaTypes final : public CSimpleObject<IEnumMediaTypes, &IID_IEnumMediaTypes> {
public:
    CEnumMediaTypes(CBasePin* pPin, int position) : m_pPin(pPin), m_position(position) { m_pPin->AddRef(); }
    ~CEnumMediaTypes() override { m_pPin->Release(); }

    // With two types left and three requested, this stores two, sets *pcFetched to 2 and returns
    // S_FALSE. A null pcFetched is allowed for a single item, where the return code alone tells
    // whether it was delivered. The caller owns the returned structures.
    STDMETHODIMP Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) override {
        if (!ppMediaTypes) return E_POINTER;
        if (!pcFetched && cMediaTypes > 1) return E_INVALIDARG;
        ULONG fetched = 0;
        while (fetched < cMediaTypes) {
            CMediaType mt;
            if (m_pPin->GetMediaType(m_position, &mt) != S_OK) break;
            AM_MEDIA_TYPE* copy = CreateMediaType(&mt);
            // The position has not moved yet, so a type that could not be copied is offered again
            // by the next call.
            if (!copy) break;
            ppMediaTypes[fetched++] = copy;
            ++m_position;
        }
        if (pcFetched) *pcFetched = fetched;
        return fetched == cMediaTypes ? S_OK : S_FALSE;
    }
    // Asks the pin for each type instead of adding to the position, so the position cannot pass
    // the end: skipping five with two left moves it by two and returns S_FALSE.
    STDMETHODIMP Skip(ULONG cMediaTypes) override {
        for (ULONG i = 0; i < cMediaTypes; ++i) {
            CMediaType mt;
            if (m_pPin->GetMediaType(m_position, &mt) != S_OK) return S_FALSE;
            ++m_position;
        }
        return S_OK;
    }
    STDMETHODIMP Reset() override {
        m_position = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumMediaTypes** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = new (std::nothrow) CEnumMediaTypes(m_pPin, m_position);
        return *ppEnum ? S_OK : E_OUTOFMEMORY;
    }

private:
    CBasePin* const m_pPin;
    int m_position;
};

// A type check that merely refuses is reported to the other pin as a type refusal.
HRESULT TypeRefusal(HRESULT hr) {
    // Reached with results other than S_OK, so S_FALSE from CheckMediaType becomes
    // VFW_E_TYPE_NOT_ACCEPTED, while E_OUTOFMEMORY passes through unchanged.
    return (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) ? VFW_E_TYPE_NOT_ACCEPTED : hr;
}

// Separates "try another type" from failures worth reporting. The search continues after both, but
// a result outside this set is remembered and returned if no type connects.
bool IsTypeRefusal(HRESULT hr) { return hr == E_FAIL || hr == E_INVALIDARG || hr == VFW_E_TYPE_NOT_ACCEPTED; }

// A connection that ends gives its allocator's buffers back.
void DropAllocator(IMemAllocator*& allocator) {
    // Takes the pointer by reference and clears it, so repeated BreakConnect calls do nothing
    // further. Decommit comes first, while the reference still keeps the allocator alive.
    if (!allocator) return;
    allocator->Decommit();
    allocator->Release();
    allocator = nullptr;
}

}  // namespace

// The HRESULT pointer is ignored, so construction reports nothing through it.
CBasePin::CBasePin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT*, LPCWSTR pName,
                   PIN_DIRECTION dir)
    : CUnknown(pObjectName, nullptr),
      m_Connected(nullptr),
      m_dir(dir),
      m_pLock(pLock),
      m_pFilter(pFilter),
      m_name() {
    if (pName) {
        // wcsncpy adds no terminator when the name fills the space, hence the explicit one below.
        // A longer name is cut to MAX_PIN_NAME - 1 characters, which QueryPinInfo and QueryId rely
        // on.
        std::wcsncpy(m_name, pName, MAX_PIN_NAME - 1);
        m_name[MAX_PIN_NAME - 1] = L'\0';
    }
}

CBasePin::~CBasePin() {
    if (m_Connected) m_Connected->Release();
}

STDMETHODIMP CBasePin::QueryInterface(REFIID riid, void** ppv) { return NonDelegatingQueryInterface(riid, ppv); }

// A pin has no life of its own: references to it keep its filter alive.
STDMETHODIMP_(ULONG) CBasePin::AddRef() { return m_pFilter->AddRef(); }
STDMETHODIMP_(ULONG) CBasePin::Release() { return m_pFilter->Release(); }

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    // IUnknown is answered here with the IPin pointer, whose AddRef and Release go to the filter.
    // The CUnknown version would hand out an interface that counts on the pin itself.
    if (riid == IID_IPin || riid == IID_IUnknown) return GetInterface(static_cast<IPin*>(this), ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

// A null type leaves the choice open to both pins' proposals; a given one is either used as it is
// or serves as a filter on them.
STDMETHODIMP CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
    if (!pReceivePin) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_Connected) return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    if (!pmt) return AgreeMediaType(pReceivePin, nullptr);
    const CMediaType partial(*pmt);
    return AgreeMediaType(pReceivePin, &partial);
}

HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt) {
    if (pmt && !pmt->IsPartiallySpecified()) return AttemptConnection(pReceivePin, pmt);

    // The receiving pin's proposals first, then this pin's own.
    HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
    // An enumerator that cannot be obtained just skips that proposer. If both sides fail, the
    // later failure that is not a mere type refusal wins over VFW_E_NO_ACCEPTABLE_TYPES.
    for (IPin* proposer : {pReceivePin, static_cast<IPin*>(this)}) {
        IEnumMediaTypes* pEnum = nullptr;
        if (FAILED(proposer->EnumMediaTypes(&pEnum))) continue;
        const HRESULT hr = TryMediaTypes(pReceivePin, pmt, pEnum);
        pEnum->Release();
        if (SUCCEEDED(hr)) return S_OK;
        if (!IsTypeRefusal(hr) && hr != VFW_E_NO_ACCEPTABLE_TYPES) failure = hr;
    }
    return failure;
}

// Makes a full connection attempt for each proposal that fits the partial type and stops at the
// first success. When the enumerator runs out, it returns the last failure that was not a type
// refusal.
HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum) {
    HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
    for (;;) {
        AM_MEDIA_TYPE* proposed = nullptr;
        ULONG fetched = 0;
        if (pEnum->Next(1, &proposed, &fetched) != S_OK || fetched != 1) return failure;
        const CMediaType candidate(*proposed);
        // The candidate is a copy, so the enumerator's structure can be freed before the tests
        // that may continue the loop.
        DeleteMediaType(proposed);
        if (pmt && !candidate.MatchesPartial(*pmt)) continue;
        const HRESULT hr = AttemptConnection(pReceivePin, &candidate);
        if (SUCCEEDED(hr)) return hr;
        if (!IsTypeRefusal(hr)) failure = hr;
    }
}

HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt) {
    HRESULT hr = CheckConnect(pReceivePin);
    if (FAILED(hr)) {
        // CheckConnect may have taken resources before failing or before the type is refused; an
        // output pin holds the peer's IMemInputPin from then on. Without this release the next
        // attempt would overwrite that pointer and leak its reference.
        BreakConnect();
        return hr;
    }
    hr = CheckMediaType(pmt);
    if (hr != S_OK) {
        BreakConnect();
        return TypeRefusal(hr);
    }
    // The peer is recorded before SetMediaType and ReceiveConnection, so code run by those calls
    // already finds this pin connected.
    m_Connected = pReceivePin;
    m_Connected->AddRef();
    hr = SetMediaType(pmt);
    if (SUCCEEDED(hr)) {
        hr = pReceivePin->ReceiveConnection(this, pmt);
        if (SUCCEEDED(hr)) {
            hr = CompleteConnect(pReceivePin);
            if (SUCCEEDED(hr)) return hr;
            // The peer has already accepted and holds a reference to this pin, so it must be told
            // to let go when the last step fails here.
            pReceivePin->Disconnect();
        }
    }
    m_Connected->Release();
    m_Connected = nullptr;
    m_mt.InitMediaType();
    BreakConnect();
    return hr;
}

// The peer's half of AttemptConnection: the same checks and the same undo on failure, but for one
// type with no search. The connecting pin has to be stored before CompleteConnect runs.
STDMETHODIMP CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
    if (!pConnector || !pmt) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_Connected) return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    HRESULT hr = CheckConnect(pConnector);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    const CMediaType mt(*pmt);
    hr = CheckMediaType(&mt);
    if (hr != S_OK) {
        BreakConnect();
        return TypeRefusal(hr);
    }
    m_Connected = pConnector;
    m_Connected->AddRef();
    hr = SetMediaType(&mt);
    if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pConnector);
        if (SUCCEEDED(hr)) return hr;
    }
    m_Connected->Release();
    m_Connected = nullptr;
    m_mt.InitMediaType();
    BreakConnect();
    return hr;
}

// Ends this side only; the peer is not called and needs its own Disconnect. An unconnected pin
// gives S_FALSE, which is not an error.
STDMETHODIMP CBasePin::Disconnect() {
    CAutoLock lock(m_pLock);
    if (!IsStopped()) return VFW_E_NOT_STOPPED;
    if (!m_Connected) return S_FALSE;
    // Runs while m_Connected is still set, so an override can still use the peer.
    BreakConnect();
    m_Connected->Release();
    m_Connected = nullptr;
    m_mt.InitMediaType();
    return S_OK;
}

// The caller receives its own reference and must release it. Without a connection the result is
// null with VFW_E_NOT_CONNECTED.
STDMETHODIMP CBasePin::ConnectedTo(IPin** pPin) {
    if (!pPin) return E_POINTER;
    *pPin = m_Connected;
    if (!m_Connected) return VFW_E_NOT_CONNECTED;
    m_Connected->AddRef();
    return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
    if (!pmt) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (!m_Connected) {
        *pmt = CMediaType();
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(pmt, &m_mt);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO* pInfo) {
    if (!pInfo) return E_POINTER;
    pInfo->pFilter = m_pFilter;
    // This reference belongs to the caller, who must release pInfo->pFilter.
    m_pFilter->AddRef();
    pInfo->dir = m_dir;
    std::wcscpy(pInfo->achName, m_name);
    return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION* pPinDir) {
    if (!pPinDir) return E_POINTER;
    *pPinDir = m_dir;
    return S_OK;
}

STDMETHODIMP CBasePin::QueryId(LPWSTR* Id) {
    if (!Id) return E_POINTER;
    // The name serves as the id. For "In" this is (2 + 1) * 2 = 6 bytes, and the copy below moves
    // 3 characters including the terminator. The caller frees the string with CoTaskMemFree.
    const size_t bytes = (std::wcslen(m_name) + 1) * sizeof(WCHAR);
    *Id = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*Id) return E_OUTOFMEMORY;
    std::wmemcpy(*Id, m_name, bytes / sizeof(WCHAR));
    return S_OK;
}

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
    if (!pmt) return E_POINTER;
    const CMediaType mt(*pmt);
    const HRESULT hr = CheckMediaType(&mt);
    // Errors become S_FALSE, so a refusal is an answer and not a failed call.
    return FAILED(hr) ? S_FALSE : hr;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = new (std::nothrow) CEnumMediaTypes(this, 0);
    return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

// Pins that pass a stream on forward the segment; the others need not keep it.
STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return S_OK; }

HRESULT CBasePin::GetMediaType(int iPosition, CMediaType*) {
    // VFW_S_NO_MORE_ITEMS is a success code, which is why the enumerator compares with S_OK
    // instead of using SUCCEEDED. A pin that keeps this default proposes no types.
    return iPosition < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
}

HRESULT CBasePin::SetMediaType(const CMediaType* pmt) { return m_mt.Set(*pmt); }

// Accepts a peer of the opposite direction only. Overrides that add checks should call this first,
// as CBaseOutputPin does.
HRESULT CBasePin::CheckConnect(IPin* pPin) {
    PIN_DIRECTION dir;
    const HRESULT hr = pPin->QueryDirection(&dir);
    if (FAILED(hr)) return hr;
    return dir == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

// Also called after attempts that failed early, so an override must cope with resources that were
// never acquired.
HRESULT CBasePin::BreakConnect() { return S_OK; }
HRESULT CBasePin::CompleteConnect(IPin*) { return S_OK; }
HRESULT CBasePin::Active() { return S_OK; }
HRESULT CBasePin::Run(REFERENCE_TIME) { return S_OK; }
HRESULT CBasePin::Inactive() { return S_OK; }

CBaseInputPin::CBaseInputPin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                             LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_INPUT),
      m_pAllocator(nullptr),
      m_bFlushing(false) {}

CBaseInputPin::~CBaseInputPin() {
    if (m_pAllocator) m_pAllocator->Release();
}

STDMETHODIMP CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin*>(this), ppv);
    return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

// Creates the system memory allocator on first demand and keeps it, so later calls return the same
// object. The pin holds one reference and the caller gets another.
STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator** ppAllocator) {
    if (!ppAllocator) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (!m_pAllocator) {
        const HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_IMemAllocator, reinterpret_cast<void**>(&m_pAllocator));
        if (FAILED(hr)) {
            m_pAllocator = nullptr;
            *ppAllocator = nullptr;
            return hr;
        }
    }
    *ppAllocator = m_pAllocator;
    m_pAllocator->AddRef();
    return S_OK;
}

// Whether upstream may write to its samples later does not matter here:
// samples are read within Receive.
STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL) {
    if (!pAllocator) return E_POINTER;
    CAutoLock lock(m_pLock);
    // The new allocator is often the one GetAllocator handed out, so it may equal m_pAllocator.
    // Adding before releasing keeps its count from reaching zero in between.
    pAllocator->AddRef();
    if (m_pAllocator) m_pAllocator->Release();
    m_pAllocator = pAllocator;
    return S_OK;
}

// DecideAllocator ignores this result and goes on with its zeroed properties.
STDMETHODIMP CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) { return E_NOTIMPL; }

HRESULT CBaseInputPin::CheckStreaming() {
    // Stopped is tested before flushing, so a stopped pin reports an error even if a flush is
    // open.
    if (IsStopped()) return VFW_E_WRONG_STATE;
    if (m_bFlushing) return S_FALSE;
    return S_OK;
}

// Derived pins should call this first and process the sample only on S_OK; S_FALSE means it was
// dropped because of a flush. An accepted new type is checked here but not stored in m_mt.
STDMETHODIMP CBaseInputPin::Receive(IMediaSample* pSample) {
    if (!pSample) return E_POINTER;
    const HRESULT hr = CheckStreaming();
    if (hr != S_OK) return hr;
    // A sample may announce a new media type; one this pin would not have
    // connected with ends the stream.
    AM_MEDIA_TYPE* pmt = nullptr;
    if (pSample->GetMediaType(&pmt) == S_OK && pmt) {
        const CMediaType changed(*pmt);
        DeleteMediaType(pmt);
        if (CheckMediaType(&changed) != S_OK) {
            EndOfStream();
            return VFW_E_INVALIDMEDIATYPE;
        }
    }
    return S_OK;
}

// Counts accepted samples only: if the third of five is refused, *nSamplesProcessed is 2 and the
// third one's result is returned. With nSamples of 0 the result is S_OK.
STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample** pSamples, long nSamples, long* nSamplesProcessed) {
    if (!pSamples || !nSamplesProcessed) return E_POINTER;
    HRESULT hr = S_OK;
    *nSamplesProcessed = 0;
    while (*nSamplesProcessed < nSamples) {
        hr = Receive(pSamples[*nSamplesProcessed]);
        if (hr != S_OK) break;
        ++*nSamplesProcessed;
    }
    return hr;
}

// S_OK tells upstream that Receive may block.
STDMETHODIMP CBaseInputPin::ReceiveCanBlock() { return S_OK; }

STDMETHODIMP CBaseInputPin::BeginFlush() {
    CAutoLock lock(m_pLock);
    // From here until EndFlush, CheckStreaming returns S_FALSE and Receive turns samples away.
    // Nothing is forwarded downstream here.
    m_bFlushing = true;
    return S_OK;
}

STDMETHODIMP CBaseInputPin::EndFlush() {
    CAutoLock lock(m_pLock);
    m_bFlushing = false;
    return S_OK;
}

HRESULT CBaseInputPin::BreakConnect() {
    DropAllocator(m_pAllocator);
    return S_OK;
}

HRESULT CBaseInputPin::Inactive() {
    // A flush left open when the filter stops would otherwise make the pin refuse samples in the
    // next run.
    m_bFlushing = false;
    // The upstream pin committed the allocator; decommitting it releases an
    // upstream thread that waits for a buffer.
    return m_pAllocator ? m_pAllocator->Decommit() : VFW_E_NO_ALLOCATOR;
}

CBaseOutputPin::CBaseOutputPin(const char* pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                               LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT), m_pAllocator(nullptr), m_pInputPin(nullptr) {}

CBaseOutputPin::~CBaseOutputPin() {
    if (m_pAllocator) m_pAllocator->Release();
    if (m_pInputPin) m_pInputPin->Release();
}

// Besides checking, this fetches the peer's sample transport and keeps the reference in
// m_pInputPin. BreakConnect gives it back, so it must run between two attempts.
HRESULT CBaseOutputPin::CheckConnect(IPin* pPin) {
    const HRESULT hr = CBasePin::CheckConnect(pPin);
    if (FAILED(hr)) return hr;
    if (FAILED(pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInputPin)))) {
        m_pInputPin = nullptr;
        return E_NOINTERFACE;
    }
    return S_OK;
}

HRESULT CBaseOutputPin::BreakConnect() {
    DropAllocator(m_pAllocator);
    if (m_pInputPin) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    return S_OK;
}

// Runs after the peer has accepted the type. A failure here makes AttemptConnection disconnect the
// peer again.
HRESULT CBaseOutputPin::CompleteConnect(IPin*) { return DecideAllocator(m_pInputPin, &m_pAllocator); }

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
    ALLOCATOR_PROPERTIES props = {};
    // The result is ignored on purpose: a pin without requirements leaves the zeros in place, and
    // a zero alignment is then raised to 1, meaning no constraint.
    pPin->GetAllocatorRequirements(&props);
    if (props.cbAlign == 0) props.cbAlign = 1;

    *ppAlloc = nullptr;
    HRESULT hr = pPin->GetAllocator(ppAlloc);
    if (SUCCEEDED(hr)) {
        // DecideBufferSize gets a copy because it may change the values; the fallback below then
        // starts from the peer's original requirements.
        ALLOCATOR_PROPERTIES request = props;
        hr = DecideBufferSize(*ppAlloc, &request);
        if (SUCCEEDED(hr)) {
            // FALSE tells the peer that the samples are not read-only. On success the reference in
            // *ppAlloc stays with this pin.
            hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
            if (SUCCEEDED(hr)) return S_OK;
        }
        (*ppAlloc)->Release();
        *ppAlloc = nullptr;
    }

    // Reached when the peer offers no allocator, its allocator cannot be sized, or it refuses the
    // notification. If this second try fails too, its error is the one returned.
    hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                          reinterpret_cast<void**>(ppAlloc));
    if (FAILED(hr)) {
        *ppAlloc = nullptr;
        return hr;
    }
    hr = DecideBufferSize(*ppAlloc, &props);
    if (SUCCEEDED(hr)) {
        hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
        if (SUCCEEDED(hr)) return S_OK;
    }
    (*ppAlloc)->Release();
    *ppAlloc = nullptr;
    return hr;
}

// GetBuffer fails on an allocator that is not committed, so this must precede streaming. An
// unconnected pin returns VFW_E_NO_ALLOCATOR, which a caller looping over pins must expect.
HRESULT CBaseOutputPin::Active() { return m_pAllocator ? m_pAllocator->Commit() : VFW_E_NO_ALLOCATOR; }

// Decommitting also wakes a thread waiting in GetDeliveryBuffer, which then gets an error instead
// of a sample.
HRESULT CBaseOutputPin::Inactive() { return m_pAllocator ? m_pAllocator->Decommit() : VFW_E_NO_ALLOCATOR; }

// May wait until a buffer is free, depending on dwFlags. The caller owns the returned sample and
// releases it after delivery.
HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                          REFERENCE_TIME* pEndTime, DWORD dwFlags) {
    if (!ppSample) return E_POINTER;
    *ppSample = nullptr;
    if (!m_pAllocator) return E_NOINTERFACE;
    return m_pAllocator->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
}

// Calls the peer directly on the current thread. Its result comes back unchanged, so S_FALSE
// during a flush also means that sending should stop.
HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample) {
    return m_pInputPin ? m_pInputPin->Receive(pSample) : VFW_E_NOT_CONNECTED;
}

// Stream events travel through the peer's IPin, while samples use its IMemInputPin; both pointers
// lead to the same connected pin.
HRESULT CBaseOutputPin::DeliverEndOfStream() {
    return m_Connected ? m_Connected->EndOfStream() : VFW_E_NOT_CONNECTED;
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
    return m_Connected ? m_Connected->BeginFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT CBaseOutputPin::DeliverEndFlush() { return m_Connected ? m_Connected->EndFlush() : VFW_E_NOT_CONNECTED; }

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
    return m_Connected ? m_Connected->NewSegment(tStart, tStop, dRate) : VFW_E_NOT_CONNECTED;
}
