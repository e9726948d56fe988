/*
 * Shows the filter's ratio in an edit box and writes the typed value back on apply. Connecting
 * obtains the settings interface that activation reads from and applying writes to; disconnecting
 * gives it up. The active flag, set at the end of activation, lets the message handler tell the
 * filling of the box from later edits.
 */
#include "settings_page.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "resource_ids.h"

CUnknown* WINAPI SettingsPage::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    auto* page = new (std::nothrow) SettingsPage(pUnk);
    if (!page && phr) *phr = E_OUTOFMEMORY;
    return page;
}

SettingsPage::SettingsPage(LPUNKNOWN pUnk)
    : CBasePropertyPage(nullptr, pUnk, IDD_SETTINGS_PAGE, IDS_SETTINGS_TITLE), m_bActive(FALSE), m_pSettings(nullptr) {}

HRESULT SettingsPage::OnConnect(IUnknown* pUnknown) {
    if (!pUnknown) return E_POINTER;
    if (FAILED(pUnknown->QueryInterface(IID_IRequantSettings, reinterpret_cast<void**>(&m_pSettings)))) {
        m_pSettings = nullptr;
        return E_NOINTERFACE;
    }
    if (!m_pSettings) return E_FAIL;
    LONG ratio = 0;
    // The value is dropped: this read only makes connecting fail when the ratio cannot be read,
    // and OnActivate reads it again.
    const HRESULT hr = m_pSettings->GetRatioPercent(&ratio);
    if (FAILED(hr)) return hr;
    m_bActive = FALSE;
    return S_OK;
}

HRESULT SettingsPage::OnDisconnect() {
    if (m_pSettings) {
        m_pSettings->Release();
        m_pSettings = nullptr;
    }
    return S_OK;
}

HRESULT SettingsPage::OnActivate() {
    LONG ratio = 0;
    if (m_pSettings && SUCCEEDED(m_pSettings->GetRatioPercent(&ratio))) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", ratio * 0.01);
        SetWindowTextA(GetDlgItem(m_hwnd, IDC_RATIO), text);
    }
    // Only now: the notification of the text set above is not the user's.
    m_bActive = TRUE;
    return S_OK;
}

HRESULT SettingsPage::OnDeactivate() {
    m_bActive = FALSE;
    return S_OK;
}

// "2.5" gives 250; empty text, or text strtod cannot read, gives 0.
int32_t SettingsPage::RatioPercentFromText(const char* text) {
    const double percent = std::strtod(text, nullptr) * 100.0;
    // strtod also accepts "nan" and "inf", and casting NaN or an out-of-range double to an integer
    // is undefined, so these checks must precede the cast.
    if (std::isnan(percent)) return 0;
    if (percent >= 2147483647.0) return INT32_MAX;
    if (percent <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(percent);
}

HRESULT SettingsPage::OnApplyChanges() {
    if (!m_pSettings) return E_POINTER;
    char text[256] = {};
    GetWindowTextA(GetDlgItem(m_hwnd, IDC_RATIO), text, sizeof text);
    return m_pSettings->SetRatioPercent(RatioPercentFromText(text));
}

INT_PTR SettingsPage::OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) {
    if (uMsg != WM_COMMAND) return CBasePropertyPage::OnReceiveMessage(hwnd, uMsg, wParam, lParam);
    if (m_bActive) {
        // Set before the site is notified, as it may ask for the dirty state during that call.
        m_bDirty = true;
        if (m_pPageSite) m_pPageSite->OnStatusChange(PROPPAGESTATUS_DIRTY);
    }
    return TRUE;
}
