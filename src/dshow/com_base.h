// COM object plumbing shared by every class of the module: the non-delegating
// IUnknown that makes aggregation work, and the module-wide counts that
// decide when the module may be unloaded.
#pragma once

#include <windows.h>
#include <unknwn.h>

// The module's instance handle, recorded by DllEntryPoint; the pages load
// their dialogs, strings and bitmap from it.
extern HINSTANCE g_hInst;

// The inner IUnknown of an object that may be aggregated: an outer object
// reaches the object's interfaces through it, while the object's own
// interfaces forward QueryInterface, AddRef and Release to the outer one.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;
};

class CUnknown : public INonDelegatingUnknown {
public:
    CUnknown(const char* pName, LPUNKNOWN pUnk);
    virtual ~CUnknown();
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    // The IUnknown that the object's interfaces answer to: the outer object
    // when aggregated, the object itself otherwise.
    LPUNKNOWN GetOwner() const { return m_pUnknown; }

    // Objects alive in the module, for DllCanUnloadNow.
    static LONG ObjectsActive();

protected:
    volatile LONG m_cRef;

private:
    const LPUNKNOWN m_pUnknown;
};

// Hands out an interface pointer with a reference added.
HRESULT GetInterface(LPUNKNOWN pUnk, void** ppv);

// The three IUnknown methods of a class deriving from CUnknown and from COM
// interfaces, forwarded to the owner.
#define DECLARE_IUNKNOWN                                                                             \
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {                                  \
        return GetOwner()->QueryInterface(riid, ppv);                                                \
    }                                                                                                \
    STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }                          \
    STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }

// A small object that answers one interface and is never aggregated, such
// as an enumerator; it starts with one reference for its creator.
template <class Interface, const IID* piid>
class CSimpleObject : public Interface {
public:
    CSimpleObject() = default;
    virtual ~CSimpleObject() = default;
    CSimpleObject(const CSimpleObject&) = delete;
    CSimpleObject& operator=(const CSimpleObject&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == *piid) return GetInterface(this, ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG count = InterlockedDecrement(&m_cRef);
        if (count == 0) delete this;
        return static_cast<ULONG>(count);
    }

private:
    volatile LONG m_cRef = 1;
};

// Module lock count kept by IClassFactory::LockServer.
void LockModule(bool lock);
LONG ModuleLocks();
