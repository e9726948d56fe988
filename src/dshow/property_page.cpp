/*
 * Implements the state handling of a property page around a modeless dialog. The frame supplies a
 * site and one object, then activates the page, which creates the dialog and ties it to the page
 * through the window's user data. Derived pages join in through the On... hooks, while the base
 * checks that the calls come in a workable order. m_hwnd is non-null exactly while the page is
 * active, and most calls that touch the window depend on it.
 */
#include "property_page.h"

#include <cwchar>

CBasePropertyPage::CBasePropertyPage(const char* pName, LPUNKNOWN pUnk, int dialogId, int titleId)
    : CUnknown(pName, pUnk),
      m_hwnd(nullptr),
      m_pPageSite(nullptr),
      m_bDirty(false),
      m_dialogId(dialogId),
      m_titleId(titleId),
      m_bObjectSet(false) {}

CBasePropertyPage::~CBasePropertyPage() {
    // Covers a frame that never detached its site with SetPageSite(nullptr).
    if (m_pPageSite) m_pPageSite->Release();
}

STDMETHODIMP CBasePropertyPage::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IPropertyPage) return GetInterface(static_cast<IPropertyPage*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// lParam of WM_INITDIALOG carries the page pointer, or 0 from GetPageInfo. WM_INITDIALOG itself is
// not passed to OnReceiveMessage, so derived pages set up their controls in OnActivate.
INT_PTR CALLBACK CBasePropertyPage::DialogProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    if (uMsg == WM_INITDIALOG) {
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        // A dialog made only to be measured has no page.
        if (auto* page = reinterpret_cast<CBasePropertyPage*>(lParam)) page->m_hwnd = hwnd;
        return TRUE;
    }
    // Messages that arrive before WM_INITDIALOG find no pointer yet and get the default handling.
    auto* page = reinterpret_cast<CBasePropertyPage*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    return page ? page->OnReceiveMessage(hwnd, uMsg, wParam, lParam) : FALSE;
}

// WM_STYLECHANGING comes before the style is applied, so editing styleNew changes the outcome. An
// override has to pass this message on to keep that effect.
INT_PTR CBasePropertyPage::OnReceiveMessage(HWND, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    // Frames tend to clear WS_EX_CONTROLPARENT from pages, which stops the
    // tab key at the page's edge; keep it.
    if (uMsg == WM_STYLECHANGING && wParam == static_cast<WPARAM>(GWL_EXSTYLE)) {
        reinterpret_cast<STYLESTRUCT*>(lParam)->styleNew |= WS_EX_CONTROLPARENT;
    }
    return FALSE;
}

// Setting and clearing must alternate: a second site is refused until the first has been cleared
// with null.
STDMETHODIMP CBasePropertyPage::SetPageSite(IPropertyPageSite* pPageSite) {
    if (pPageSite) {
        if (m_pPageSite) return E_UNEXPECTED;
        m_pPageSite = pPageSite;
        m_pPageSite->AddRef();
    } else {
        if (!m_pPageSite) return E_UNEXPECTED;
        m_pPageSite->Release();
        m_pPageSite = nullptr;
    }
    return S_OK;
}

STDMETHODIMP CBasePropertyPage::Activate(HWND hwndParent, LPCRECT pRect, BOOL) {
    if (!pRect) return E_POINTER;
    // SetObjects must have supplied an object first, and an active page must be deactivated before
    // it can be activated again.
    if (m_hwnd || !m_bObjectSet) return E_UNEXPECTED;
    // WM_INITDIALOG records the window in m_hwnd.
    if (!CreateDialogParamW(g_hInst, MAKEINTRESOURCEW(m_dialogId), hwndParent, DialogProc,
                            reinterpret_cast<LPARAM>(this))) {
        return E_OUTOFMEMORY;
    }
    // Runs when the controls exist but before the page is placed and shown.
    OnActivate();
    Move(pRect);
    return Show(SW_SHOWNORMAL);
}

STDMETHODIMP CBasePropertyPage::Deactivate() {
    if (!m_hwnd) return E_UNEXPECTED;
    // The hook comes first so that it can still read the controls.
    OnDeactivate();
    DestroyWindow(m_hwnd);
    m_hwnd = nullptr;
    return S_OK;
}

STDMETHODIMP CBasePropertyPage::GetPageInfo(PROPPAGEINFO* pPageInfo) {
    if (!pPageInfo) return E_POINTER;
    WCHAR title[128] = {};
    // If the string cannot be loaded, the title stays empty and the page information is still
    // returned.
    LoadStringW(g_hInst, static_cast<UINT>(m_titleId), title, 128);
    const size_t bytes = (std::wcslen(title) + 1) * sizeof(WCHAR);
    // The caller frees the title, so it has to come from the task allocator. A title of 7
    // characters takes (7 + 1) * 2 = 16 bytes.
    auto* copy = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (!copy) return E_OUTOFMEMORY;
    std::wmemcpy(copy, title, bytes / sizeof(WCHAR));

    // The page's size in pixels: that of its dialog, made once without showing it.
    SIZE size = {0, 0};
    // Passing 0 instead of the page leaves m_hwnd alone, so measuring does not disturb an active
    // page. If the dialog cannot be made, the size stays 0 by 0.
    if (HWND dialog = CreateDialogParamW(g_hInst, MAKEINTRESOURCEW(m_dialogId), GetDesktopWindow(), DialogProc, 0)) {
        RECT rect;
        GetWindowRect(dialog, &rect);
        size = {rect.right - rect.left, rect.bottom - rect.top};
        DestroyWindow(dialog);
    }
    pPageInfo->cb = sizeof(PROPPAGEINFO);
    pPageInfo->pszTitle = copy;
    pPageInfo->size = size;
    pPageInfo->pszDocString = nullptr;
    pPageInfo->pszHelpFile = nullptr;
    pPageInfo->dwHelpContext = 0;
    return S_OK;
}

// One object connects the page and zero disconnects it. The base takes no reference, so a page
// that keeps the pointer must take its own in OnConnect.
STDMETHODIMP CBasePropertyPage::SetObjects(ULONG cObjects, IUnknown** ppUnk) {
    if (cObjects == 1) {
        if (!ppUnk || !*ppUnk) return E_POINTER;
        m_bObjectSet = true;
        return OnConnect(*ppUnk);
    }
    if (cObjects == 0) {
        m_bObjectSet = false;
        return OnDisconnect();
    }
    // A page edits one object at a time.
    return E_UNEXPECTED;
}

STDMETHODIMP CBasePropertyPage::Show(UINT nCmdShow) {
    if (!m_hwnd) return E_UNEXPECTED;
    if (nCmdShow != SW_SHOW && nCmdShow != SW_SHOWNORMAL && nCmdShow != SW_HIDE) return E_INVALIDARG;
    ShowWindow(m_hwnd, static_cast<int>(nCmdShow));
    InvalidateRect(m_hwnd, nullptr, TRUE);
    return S_OK;
}

STDMETHODIMP CBasePropertyPage::Move(LPCRECT pRect) {
    if (!pRect) return E_POINTER;
    if (!m_hwnd) return E_UNEXPECTED;
    // MoveWindow wants width and height: a rectangle from (10, 20) to (210, 120) gives 200 by 100.
    MoveWindow(m_hwnd, pRect->left, pRect->top, pRect->right - pRect->left, pRect->bottom - pRect->top, TRUE);
    return S_OK;
}

// Both results are success codes, so callers must compare with S_OK rather than use SUCCEEDED.
STDMETHODIMP CBasePropertyPage::IsPageDirty() { return m_bDirty ? S_OK : S_FALSE; }

STDMETHODIMP CBasePropertyPage::Apply() {
    if (!m_bObjectSet || !m_pPageSite) return E_UNEXPECTED;
    if (!m_bDirty) return S_OK;
    const HRESULT hr = OnApplyChanges();
    // The flag survives a failed attempt, so Apply can be repeated. Nothing in this class sets it;
    // derived pages do.
    if (SUCCEEDED(hr)) m_bDirty = false;
    return hr;
}

STDMETHODIMP CBasePropertyPage::Help(LPCOLESTR) { return E_NOTIMPL; }

STDMETHODIMP CBasePropertyPage::TranslateAccelerator(MSG*) { return E_NOTIMPL; }
