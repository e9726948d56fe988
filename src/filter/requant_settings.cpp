// The filter's settings interface, its page list and the per-instance
// registry value that keeps the ratio from one filter object to the next.
#include <algorithm>
#include <climits>
#include <cstdio>

#include "requant_filter.h"

namespace {
constexpr const char* kRatioValueName = "MinimalFrameSize";
}  // namespace

HKEY RequantFilter::OpenSettingsKey() const {
    LPOLESTR clsidText = nullptr;
    if (FAILED(StringFromCLSID(CLSID_RequantFilter, &clsidText))) return nullptr;
    char clsidAnsi[64];
    const int converted = WideCharToMultiByte(CP_ACP, 0, clsidText, -1, clsidAnsi, sizeof clsidAnsi, nullptr, nullptr);
    CoTaskMemFree(clsidText);
    if (converted == 0) return nullptr;

    char keyName[128];
    std::snprintf(keyName, sizeof keyName, "CLSID\\%s\\Settings\\%d", clsidAnsi, static_cast<int>(m_instanceIndex));
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, keyName, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
        return nullptr;
    }
    return key;
}

void RequantFilter::LoadSettings() {
    const HKEY key = OpenSettingsKey();
    if (!key) return;
    CAutoLock lock(&m_csSettings);
    // A missing value leaves the default in place.
    DWORD size = sizeof m_ratioPercent;
    RegQueryValueExA(key, kRatioValueName, nullptr, nullptr, reinterpret_cast<BYTE*>(&m_ratioPercent), &size);
    RegCloseKey(key);
}

void RequantFilter::SaveSettings() {
    const HKEY key = OpenSettingsKey();
    if (!key) return;
    CAutoLock lock(&m_csSettings);
    RegSetValueExA(key, kRatioValueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&m_ratioPercent),
                   sizeof m_ratioPercent);
    RegCloseKey(key);
}

STDMETHODIMP RequantFilter::GetRatioPercent(LONG* pRatioPercent) {
    CAutoLock lock(&m_csSettings);
    if (!pRatioPercent) return E_POINTER;
    *pRatioPercent = m_ratioPercent;
    return S_OK;
}

// The requantizer takes the ratio x 100 unsigned; to it every value below
// 100, negative ones included, means no recompression.
uint32_t RequantFilter::RequantizerRatio(LONG ratioPercent) {
    return ratioPercent > 0 ? static_cast<uint32_t>(ratioPercent) : 0;
}

STDMETHODIMP RequantFilter::SetRatioPercent(LONG ratioPercent) {
    CAutoLock lock(&m_csSettings);
    m_ratioPercent = ratioPercent;
    // The streaming thread picks it up at its next sample.
    m_requantizer.setRatio(RequantizerRatio(ratioPercent));
    SaveSettings();
    return S_OK;
}

STDMETHODIMP RequantFilter::Reserved1(LONG, LONG, LONG) { return E_NOTIMPL; }

STDMETHODIMP RequantFilter::Reserved2(LONG, LONG, LONG) { return E_NOTIMPL; }

STDMETHODIMP RequantFilter::GetStatistics(LONG* pPictureCount, double* pFrameRate) {
    if (!pPictureCount || !pFrameRate) return E_POINTER;
    CAutoLock lock(&m_csStatistics);
    *pPictureCount = static_cast<LONG>(std::min<int64_t>(m_statistics.pictures, LONG_MAX));
    *pFrameRate = m_statistics.frameRate;
    return S_OK;
}

STDMETHODIMP RequantFilter::GetPages(CAUUID* pPages) {
    if (!pPages) return E_POINTER;
    auto* pages = static_cast<GUID*>(CoTaskMemAlloc(2 * sizeof(GUID)));
    if (!pages) return E_OUTOFMEMORY;
    // The property frame opens on the first page: the about page.
    pages[0] = CLSID_RequantAboutPage;
    pages[1] = CLSID_RequantSettingsPage;
    pPages->cElems = 2;
    pPages->pElems = pages;
    return S_OK;
}
