// Self-registration of the module: a class key for every entry of the
// factory table, and the filter mapper's records of its filters.
#include <cwchar>

#include "registration.h"

namespace {

// "CLSID\{...}" for a class.
bool ClassKeyName(REFCLSID clsid, WCHAR (&name)[64]) {
    constexpr WCHAR kPrefix[] = L"CLSID\\";
    constexpr int kPrefixLength = sizeof kPrefix / sizeof kPrefix[0] - 1;
    std::wmemcpy(name, kPrefix, kPrefixLength);
    return StringFromGUID2(clsid, name + kPrefixLength, 64 - kPrefixLength) != 0;
}

LONG SetStringValue(HKEY key, const WCHAR* valueName, const WCHAR* text) {
    const DWORD bytes = static_cast<DWORD>((std::wcslen(text) + 1) * sizeof(WCHAR));
    return RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes);
}

// The class key with the entry's name, and InprocServer32 naming the module
// and the threading model.
HRESULT RegisterServer(const CFactoryTemplate& entry, const WCHAR* modulePath) {
    WCHAR keyName[64];
    if (!ClassKeyName(*entry.m_ClsID, keyName)) return E_UNEXPECTED;
    HKEY classKey = nullptr;
    LONG result = RegCreateKeyExW(HKEY_CLASSES_ROOT, keyName, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                                  &classKey, nullptr);
    if (result != ERROR_SUCCESS) return HRESULT_FROM_WIN32(result);
    result = SetStringValue(classKey, nullptr, entry.m_Name);
    HKEY serverKey = nullptr;
    if (result == ERROR_SUCCESS) {
        result = RegCreateKeyExW(classKey, L"InprocServer32", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                                 &serverKey, nullptr);
    }
    if (result == ERROR_SUCCESS) {
        result = SetStringValue(serverKey, nullptr, modulePath);
        if (result == ERROR_SUCCESS) result = SetStringValue(serverKey, L"ThreadingModel", L"Both");
        RegCloseKey(serverKey);
    }
    RegCloseKey(classKey);
    return HRESULT_FROM_WIN32(result);
}

// Removes the class key with everything under it; a key already gone counts as removed.
HRESULT UnregisterServer(const CFactoryTemplate& entry) {
    WCHAR keyName[64];
    if (!ClassKeyName(*entry.m_ClsID, keyName)) return E_UNEXPECTED;
    const LONG result = RegDeleteTreeW(HKEY_CLASSES_ROOT, keyName);
    return result == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(result);
}

}  // namespace

STDAPI AMovieDllRegisterServer2(BOOL bRegister) {
    WCHAR modulePath[MAX_PATH];
    const DWORD length = GetModuleFileNameW(g_hInst, modulePath, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return E_FAIL;

    // regsvr32 need not have initialised COM; the mapper needs it.
    const HRESULT coInit = CoInitialize(nullptr);
    HRESULT hr = S_OK;
    if (bRegister) {
        for (int i = 0; SUCCEEDED(hr) && i < g_cTemplates; ++i) hr = RegisterServer(g_Templates[i], modulePath);
    }
    for (int i = 0; SUCCEEDED(hr) && i < g_cTemplates; ++i) {
        if (g_Templates[i].m_pAMovieSetup_Filter) {
            hr = RegisterFilterWithMapper(*g_Templates[i].m_pAMovieSetup_Filter, bRegister != FALSE);
        }
    }
    if (!bRegister) {
        for (int i = 0; SUCCEEDED(hr) && i < g_cTemplates; ++i) hr = UnregisterServer(g_Templates[i]);
    }
    if (SUCCEEDED(coInit)) CoUninitialize();
    return hr;
}
