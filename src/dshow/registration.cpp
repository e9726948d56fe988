/*
 * Writes and removes what the system needs to find the module's classes and filters.
 * AMovieDllRegisterServer2 walks the factory table, using the registry helpers for the class keys
 * and RegisterFilterWithMapper for entries with setup data. Each step returns an HRESULT, and the
 * first failure stops the walk without undoing earlier steps. Class keys are written before the
 * mapper records and removed after them.
 */
#include "registration.h"

#include <cwchar>

namespace {

// "CLSID\{...}" for a class.
bool ClassKeyName(REFCLSID clsid, WCHAR (&name)[64]) {
    // A GUID in braces has 38 characters, 39 with the terminator. Behind the 6 of the prefix that
    // makes 45, which fits in name.
    WCHAR guid[40];
    if (StringFromGUID2(clsid, guid, 40) == 0) return false;
    return std::swprintf(name, 64, L"CLSID\\%ls", guid) > 0;
}

LONG SetStringValue(HKEY key, const WCHAR* valueName, const WCHAR* text) {
    // REG_SZ data is measured in bytes and includes the terminator: "Both" takes (4 + 1) * 2 = 10.
    // The text must not be null.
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
    // A null value name writes the key's default value, here the name of the class.
    result = SetStringValue(classKey, nullptr, entry.m_Name);
    HKEY serverKey = nullptr;
    if (result == ERROR_SUCCESS) {
        result = RegCreateKeyExW(classKey, L"InprocServer32", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                                 &serverKey, nullptr);
    }
    // result is still ERROR_SUCCESS here only if serverKey was opened, so the key is closed
    // exactly when there is one.
    if (result == ERROR_SUCCESS) {
        result = SetStringValue(serverKey, nullptr, modulePath);
        if (result == ERROR_SUCCESS) result = SetStringValue(serverKey, L"ThreadingModel", L"Both");
        RegCloseKey(serverKey);
    }
    RegCloseKey(classKey);
    // ERROR_SUCCESS turns into S_OK, so one conversion serves both outcomes.
    return HRESULT_FROM_WIN32(result);
}

// Removes the class key with everything under it; a key already gone counts as removed.
HRESULT UnregisterServer(const CFactoryTemplate& entry) {
    WCHAR keyName[64];
    if (!ClassKeyName(*entry.m_ClsID, keyName)) return E_UNEXPECTED;
    // Given a subkey name, RegDeleteTreeW removes that key as well as what is below it,
    // InprocServer32 included.
    const LONG result = RegDeleteTreeW(HKEY_CLASSES_ROOT, keyName);
    return result == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(result);
}

// Used for removal only, where these codes mean that the goal has already been reached.
bool IsNotRegistered(HRESULT hr) {
    return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) ||
           hr == VFW_E_NOT_FOUND;
}

HRESULT RegisterWithMapper2(IFilterMapper2* mapper, const AMOVIESETUP_FILTER& setup, bool bRegister) {
    if (!bRegister) return mapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *setup.clsID);
    // Zeroing the structure first leaves no field undefined; the pin array is passed by pointer
    // from the setup data.
    REGFILTER2 filter = {};
    filter.dwVersion = 1;
    filter.dwMerit = setup.dwMerit;
    filter.cPins = setup.nPins;
    filter.rgPins = setup.lpPin;
    return mapper->RegisterFilter(*setup.clsID, setup.strName, nullptr, &CLSID_LegacyAmFilterCategory, nullptr,
                                  &filter);
}

// The older mapper takes the filter, then each pin, then each pin's types.
HRESULT RegisterWithMapper(IFilterMapper* mapper, const AMOVIESETUP_FILTER& setup, bool bRegister) {
    // Unlike the newer mapper, this one has no category to name.
    if (!bRegister) return mapper->UnregisterFilter(*setup.clsID);
    HRESULT hr = mapper->RegisterFilter(*setup.clsID, setup.strName, setup.dwMerit);
    // A pin must be known before its types, since RegisterPinType refers to it by class ID and pin
    // name.
    for (UINT p = 0; SUCCEEDED(hr) && p < setup.nPins; ++p) {
        const AMOVIESETUP_PIN& pin = setup.lpPin[p];
        hr = mapper->RegisterPin(*setup.clsID, pin.strName, pin.bRendered, pin.bOutput, pin.bZero, pin.bMany,
                                 pin.clsConnectsToFilter ? *pin.clsConnectsToFilter : CLSID_NULL,
                                 pin.strConnectsToPin);
        // A pin without media types skips this loop and is still registered.
        for (UINT t = 0; SUCCEEDED(hr) && t < pin.nMediaTypes; ++t) {
            hr = mapper->RegisterPinType(*setup.clsID, pin.strName, *pin.lpMediaType[t].clsMajorType,
                                         *pin.lpMediaType[t].clsMinorType);
        }
    }
    return hr;
}

}  // namespace

HRESULT RegisterFilterWithMapper(const AMOVIESETUP_FILTER& setup, bool bRegister) {
    HRESULT hr;
    IFilterMapper2* mapper2 = nullptr;
    IFilterMapper* mapper = nullptr;
    // The choice of mapper rests on creation alone, and each branch releases the one it created.
    if (SUCCEEDED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                   reinterpret_cast<void**>(&mapper2)))) {
        hr = RegisterWithMapper2(mapper2, setup, bRegister);
        mapper2->Release();
    } else {
        hr = CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                              reinterpret_cast<void**>(&mapper));
        if (FAILED(hr)) return hr;
        hr = RegisterWithMapper(mapper, setup, bRegister);
        mapper->Release();
    }
    // Removing a filter that is not registered leaves what was asked for.
    if (!bRegister && IsNotRegistered(hr)) return S_OK;
    return hr;
}

STDAPI AMovieDllRegisterServer2(BOOL bRegister) {
    WCHAR modulePath[MAX_PATH];
    const DWORD length = GetModuleFileNameW(g_hInst, modulePath, MAX_PATH);
    // On truncation the function returns the buffer size, so a length of MAX_PATH means an
    // incomplete path, which must not reach the registry.
    if (length == 0 || length >= MAX_PATH) return E_FAIL;

    // regsvr32 need not have initialised COM; the mapper needs it.
    const HRESULT coInit = CoInitialize(nullptr);
    HRESULT hr = S_OK;
    if (bRegister) {
        for (int i = 0; SUCCEEDED(hr) && i < g_cTemplates; ++i) hr = RegisterServer(g_Templates[i], modulePath);
    }
    // Runs in both directions. If a class key could not be written, hr has already failed and the
    // mapper is not touched.
    for (int i = 0; SUCCEEDED(hr) && i < g_cTemplates; ++i) {
        if (g_Templates[i].m_pAMovieSetup_Filter) {
            hr = RegisterFilterWithMapper(*g_Templates[i].m_pAMovieSetup_Filter, bRegister != FALSE);
        }
    }
    if (!bRegister) {
        // Class keys go last, so a failed mapper removal leaves them all in place.
        for (int i = 0; SUCCEEDED(hr) && i < g_cTemplates; ++i) hr = UnregisterServer(g_Templates[i]);
    }
    // S_FALSE, meaning that COM was already initialised on this thread, is also a success that
    // must be balanced. A failure, such as a different threading model, must not be.
    if (SUCCEEDED(coInit)) CoUninitialize();
    return hr;
}
