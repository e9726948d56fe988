#include "about_page.h"

#include <cstddef>
#include <new>
#include <string>

#include "resource_ids.h"

namespace {

// The fixed part of the version record follows its header and its key
// "VS_VERSION_INFO", padded to 32 bits.
constexpr size_t kFixedInfoOffset = 40;

// "Version 1.0.1 (build 532)" from the module's own version record; empty
// when the module has none.
std::string VersionLine() {
    const HRSRC found = FindResourceA(g_hInst, "#1", RT_VERSION);
    if (!found) return std::string();
    const HGLOBAL loaded = LoadResource(g_hInst, found);
    const auto* record = static_cast<const BYTE*>(loaded ? LockResource(loaded) : nullptr);
    if (!record || SizeofResource(g_hInst, found) < kFixedInfoOffset + sizeof(VS_FIXEDFILEINFO)) {
        return std::string();
    }
    const auto* fixed = reinterpret_cast<const VS_FIXEDFILEINFO*>(record + kFixedInfoOffset);
    return "Version " + std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." + std::to_string(HIWORD(fixed->dwFileVersionLS)) +
           " (build " + std::to_string(LOWORD(fixed->dwFileVersionLS)) + ")";
}

}  // namespace

CUnknown* WINAPI AboutPage::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    auto* page = new (std::nothrow) AboutPage(pUnk);
    if (!page && phr) *phr = E_OUTOFMEMORY;
    return page;
}

AboutPage::AboutPage(LPUNKNOWN pUnk) : CBasePropertyPage(nullptr, pUnk, IDD_ABOUT_PAGE, IDS_ABOUT_TITLE) {}

HRESULT AboutPage::OnActivate() {
    SetWindowTextA(GetDlgItem(m_hwnd, IDC_VERSION), VersionLine().c_str());
    return S_OK;
}
