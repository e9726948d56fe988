#include "com_base.h"

HINSTANCE g_hInst = nullptr;

namespace {
volatile LONG g_cActiveObjects = 0;
volatile LONG g_cServerLocks = 0;
}  // namespace

// Object names only help debugging builds of other frameworks; this layer keeps none.
CUnknown::CUnknown(const char*, LPUNKNOWN pUnk)
    : m_cRef(0),
      m_pUnknown(pUnk ? pUnk : reinterpret_cast<LPUNKNOWN>(static_cast<INonDelegatingUnknown*>(this))) {
    InterlockedIncrement(&g_cActiveObjects);
}

CUnknown::~CUnknown() { InterlockedDecrement(&g_cActiveObjects); }

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown) {
        return GetInterface(reinterpret_cast<LPUNKNOWN>(static_cast<INonDelegatingUnknown*>(this)), ppv);
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef() {
    return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease() {
    const LONG count = InterlockedDecrement(&m_cRef);
    if (count == 0) {
        // Guard against re-entry: a destructor that AddRefs and Releases the
        // object must not delete it a second time.
        m_cRef = 1;
        delete this;
        return 0;
    }
    return static_cast<ULONG>(count);
}

LONG CUnknown::ObjectsActive() { return g_cActiveObjects; }

HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = pUnk;
    pUnk->AddRef();
    return S_OK;
}

void LockModule(bool lock) {
    if (lock) {
        InterlockedIncrement(&g_cServerLocks);
    } else {
        InterlockedDecrement(&g_cServerLocks);
    }
}

LONG ModuleLocks() { return g_cServerLocks; }
