// The module's COM entry points: class objects made from the factory table,
// the unload test and the entry point.
#include <new>

#include "registration.h"

namespace {

// Serves one entry of the factory table and keeps a pointer to it, not a copy, so the entry must
// outlive the factory.
class CClassFactory final : public CUnknown, public IClassFactory {
public:
    explicit CClassFactory(const CFactoryTemplate* pTemplate) : CUnknown(nullptr, nullptr), m_pTemplate(pTemplate) {}

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IClassFactory) return GetInterface(static_cast<IClassFactory*>(this), ppv);
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }

    STDMETHODIMP CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // An aggregating object must ask for the inner IUnknown.
        if (pUnkOuter && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
        HRESULT hr = S_OK;
        // The creation function can report failure in two ways: a null result, or an object
        // together with a failed hr. A null result with hr still S_OK is taken as lack of memory.
        CUnknown* object = m_pTemplate->m_lpfnNew(pUnkOuter, &hr);
        if (!object) return FAILED(hr) ? hr : E_OUTOFMEMORY;
        if (FAILED(hr)) {
            // No reference has been taken yet, so the object is deleted directly instead of
            // released.
            delete object;
            return hr;
        }
        // The temporary reference keeps the object alive during the query. The non-delegating
        // calls act on the object itself; under aggregation the ordinary ones would go to the
        // outer object.
        object->NonDelegatingAddRef();
        hr = object->NonDelegatingQueryInterface(riid, ppv);
        object->NonDelegatingRelease();
        return hr;
    }

    STDMETHODIMP LockServer(BOOL fLock) override {
        LockModule(fLock != FALSE);
        return S_OK;
    }

private:
    const CFactoryTemplate* const m_pTemplate;
};

}  // namespace

STDAPI DllGetClassObject(REFCLSID rClsID, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    for (int i = 0; i < g_cTemplates; ++i) {
        const CFactoryTemplate& entry = g_Templates[i];
        // The first entry with the class ID wins, so a later duplicate is never reached.
        if (*entry.m_ClsID != rClsID) continue;
        auto* factory = new (std::nothrow) CClassFactory(&entry);
        if (!factory) return E_OUTOFMEMORY;
        factory->NonDelegatingAddRef();
        const HRESULT hr = factory->NonDelegatingQueryInterface(riid, ppv);
        factory->NonDelegatingRelease();
        return hr;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow() { return CUnknown::ObjectsActive() == 0 && ModuleLocks() == 0 ? S_OK : S_FALSE; }

BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID) {
    if (ulReason == DLL_PROCESS_ATTACH) {
        // The handle is stored before the init routines run, so they can already use g_hInst.
        g_hInst = hInstance;
        // Turns off the thread attach and detach calls, which this function has no use for.
        DisableThreadLibraryCalls(hInstance);
    }
    if (ulReason == DLL_PROCESS_ATTACH || ulReason == DLL_PROCESS_DETACH) {
        for (int i = 0; i < g_cTemplates; ++i) {
            if (g_Templates[i].m_lpfnInit) g_Templates[i].m_lpfnInit(ulReason == DLL_PROCESS_ATTACH, g_Templates[i].m_ClsID);
        }
    }
    return TRUE;
}
