/*
 * Implements the general side of a DirectShow filter: state changes, pin enumeration and lookup,
 * the clock, graph membership and registration. The pins are reached only through GetPinCount()
 * and GetPin(), and state changes pass to the connected ones while m_pLock is held. The clock is
 * held with a reference, the graph and its event sink without one. JoinFilterGraph() sets the sink
 * that NotifyEvent() later reports to.
 */
#include "base_filter.h"

#include <cwchar>
#include <new>

#include "base_pin.h"
#include "registration.h"

namespace {

// Enumerates a filter's pins by index; holds a reference to the filter.
class CEnumPins final : public CSimpleObject<IEnumPins, &IID_IEnumPins> {
public:
    // The reference keeps m_pFilter valid for as long as the enumerator lives, even if the caller
    // lets go of the filter first.
    CEnumPins(CBaseFilter* pFilter, int position) : m_pFilter(pFilter), m_position(position) { m_pFilter->AddRef(); }
    ~CEnumPins() override { m_pFilter->Release(); }

    STDMETHODIMP Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override {
        if (!ppPins) return E_POINTER;
        // Without pcFetched a caller asking for several pins could not learn how many entries were
        // filled.
        if (!pcFetched && cPins > 1) return E_INVALIDARG;
        ULONG fetched = 0;
        while (fetched < cPins && m_position < m_pFilter->GetPinCount()) {
            CBasePin* pin = m_pFilter->GetPin(m_position++);
            if (!pin) break;
            ppPins[fetched] = pin;
            // The caller receives a counted pointer and has to release it.
            pin->AddRef();
            ++fetched;
        }
        if (pcFetched) *pcFetched = fetched;
        // A short count is no error: asking for 3 pins when 2 are left fills two entries and
        // returns S_FALSE.
        return fetched == cPins ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG cPins) override {
        const int remaining = m_pFilter->GetPinCount() - m_position;
        // Skipping too far stops at the end: at position 1 of 3 pins, Skip(5) moves to 3 and
        // returns S_FALSE.
        if (static_cast<LONG>(cPins) > remaining) {
            m_position += remaining;
            return S_FALSE;
        }
        m_position += static_cast<int>(cPins);
        return S_OK;
    }
    STDMETHODIMP Reset() override {
        m_position = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumPins** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = new (std::nothrow) CEnumPins(m_pFilter, m_position);
        return *ppEnum ? S_OK : E_OUTOFMEMORY;
    }

private:
    CBaseFilter* const m_pFilter;
    int m_position;
};

}  // namespace

CBaseFilter::CBaseFilter(const char* pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid)
    : CUnknown(pName, pUnk),
      m_State(State_Stopped),
      m_pClock(nullptr),
      m_pLock(pLock),
      m_pGraph(nullptr),
      m_pSink(nullptr),
      m_clsid(clsid),
      m_name() {}

CBaseFilter::~CBaseFilter() {
    if (m_pClock) m_pClock->Release();
}

// Each cast selects the base whose function table matches the requested interface; ids not listed
// here are left to CUnknown.
STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IBaseFilter) return GetInterface(static_cast<IBaseFilter*>(this), ppv);
    if (riid == IID_IMediaFilter) return GetInterface(static_cast<IMediaFilter*>(this), ppv);
    if (riid == IID_IPersist) return GetInterface(static_cast<IPersist*>(this), ppv);
    if (riid == IID_IAMovieSetup) return GetInterface(static_cast<IAMovieSetup*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID* pClsID) {
    if (!pClsID) return E_POINTER;
    *pClsID = m_clsid;
    return S_OK;
}

STDMETHODIMP CBaseFilter::Stop() {
    CAutoLock lock(m_pLock);
    HRESULT result = S_OK;
    if (m_State != State_Stopped) {
        for (int i = 0; i < GetPinCount(); ++i) {
            CBasePin* pin = GetPin(i);
            if (pin && pin->IsConnected()) {
                const HRESULT hr = pin->Inactive();
                // A failing pin does not keep the others from being stopped; the first failure is
                // what the caller gets, and the state becomes stopped regardless.
                if (FAILED(hr) && SUCCEEDED(result)) result = hr;
            }
        }
    }
    m_State = State_Stopped;
    return result;
}

STDMETHODIMP CBaseFilter::Pause() {
    CAutoLock lock(m_pLock);
    // Pins are activated only when leaving the stopped state; coming from running they are already
    // active, so just m_State changes.
    if (m_State == State_Stopped) {
        for (int i = 0; i < GetPinCount(); ++i) {
            CBasePin* pin = GetPin(i);
            if (pin && pin->IsConnected()) {
                const HRESULT hr = pin->Active();
                if (FAILED(hr)) return hr;
            }
        }
    }
    m_State = State_Paused;
    return S_OK;
}

STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME tStart) {
    CAutoLock lock(m_pLock);
    if (m_State == State_Stopped) {
        // Pins have to be active before they run, so a stopped filter goes through Pause() first.
        // That call takes m_pLock again on the same thread, so the lock must allow nesting.
        const HRESULT hr = Pause();
        if (FAILED(hr)) return hr;
    }
    // A filter that is already running skips this, and its pins do not see the new tStart.
    if (m_State == State_Paused) {
        for (int i = 0; i < GetPinCount(); ++i) {
            CBasePin* pin = GetPin(i);
            if (pin && pin->IsConnected()) {
                const HRESULT hr = pin->Run(tStart);
                if (FAILED(hr)) return hr;
            }
        }
    }
    m_State = State_Running;
    return S_OK;
}

// The timeout is ignored because Stop(), Pause() and Run() above set m_State before they return,
// which leaves no transition to wait for.
STDMETHODIMP CBaseFilter::GetState(DWORD, FILTER_STATE* pState) {
    if (!pState) return E_POINTER;
    *pState = m_State;
    return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock* pClock) {
    CAutoLock lock(m_pLock);
    // The new clock is referenced before the old one is released, so setting the same clock again
    // cannot destroy it in between. A null pointer simply removes the clock.
    if (pClock) pClock->AddRef();
    if (m_pClock) m_pClock->Release();
    m_pClock = pClock;
    return S_OK;
}

STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock** pClock) {
    if (!pClock) return E_POINTER;
    CAutoLock lock(m_pLock);
    *pClock = m_pClock;
    // The caller owns this reference. Without a clock the call still succeeds and hands out null.
    if (m_pClock) m_pClock->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = new (std::nothrow) CEnumPins(this, 0);
    return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
    if (!ppPin) return E_POINTER;
    *ppPin = nullptr;
    if (!Id) return E_POINTER;
    CAutoLock lock(m_pLock);
    for (int i = 0; i < GetPinCount(); ++i) {
        CBasePin* pin = GetPin(i);
        // A pin's name serves as its id, and the comparison is exact, including case. If two pins
        // shared a name, the one with the lower index would be found.
        if (pin && std::wcscmp(pin->Name(), Id) == 0) {
            *ppPin = pin;
            pin->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
    if (!pInfo) return E_POINTER;
    // JoinFilterGraph() keeps m_name terminated within MAX_FILTER_NAME characters, which is the
    // size of achName.
    std::wcscpy(pInfo->achName, m_name);
    pInfo->pGraph = m_pGraph;
    // The graph pointer is uncounted inside the filter, but the copy given out needs a reference,
    // which the caller releases.
    if (m_pGraph) m_pGraph->AddRef();
    return S_OK;
}

STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
    CAutoLock lock(m_pLock);
    m_pGraph = pGraph;
    // Cleared first so that leaving the graph, when pGraph is null, also ends event delivery.
    m_pSink = nullptr;
    if (pGraph) {
        // Kept without a reference, like the graph pointer itself.
        if (SUCCEEDED(pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(&m_pSink)))) {
            // QueryInterface added a reference; it is returned at once, since the graph holds its
            // filters and a counted pointer back would keep both alive.
            m_pSink->Release();
        } else {
            m_pSink = nullptr;
        }
    }
    m_name[0] = L'\0';
    if (pName) {
        std::wcsncpy(m_name, pName, MAX_FILTER_NAME - 1);
        // wcsncpy writes no terminator when the name fills the space, so a long name is cut and
        // closed here.
        m_name[MAX_FILTER_NAME - 1] = L'\0';
    }
    return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR*) { return E_NOTIMPL; }

STDMETHODIMP CBaseFilter::Register() {
    const AMOVIESETUP_FILTER* setup = GetSetupData();
    // S_FALSE counts as success under SUCCEEDED, so a filter without setup data does not make
    // registration fail.
    if (!setup) return S_FALSE;
    return RegisterFilterWithMapper(*setup, true);
}

STDMETHODIMP CBaseFilter::Unregister() {
    const AMOVIESETUP_FILTER* setup = GetSetupData();
    if (!setup) return S_FALSE;
    return RegisterFilterWithMapper(*setup, false);
}

HRESULT CBaseFilter::NotifyEvent(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
    // Outside a graph, or in one without an event sink, the event is not delivered and the caller
    // is told so.
    if (!m_pSink) return E_NOTIMPL;
    if (EventCode == EC_COMPLETE || EventCode == EC_ERRORABORT) {
        // The graph manager tells which renderer completed by the filter pointer.
        EventParam2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
    }
    return m_pSink->Notify(EventCode, EventParam1, EventParam2);
}
