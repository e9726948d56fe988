// Adding filters to and removing them from the system's filter mapper.
#include "registration.h"

namespace {

// Both mappers' ways of saying that there was nothing to remove, whether as a registry error or as
// a DirectShow code.
bool IsNotRegistered(HRESULT hr) {
    return hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) ||
           hr == VFW_E_NOT_FOUND;
}

HRESULT RegisterWithMapper2(IFilterMapper2* mapper, const AMOVIESETUP_FILTER& setup, bool bRegister) {
    // Removal names the same category and the same null instance as the registration below, so
    // that both refer to one record.
    if (!bRegister) return mapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *setup.clsID);
    REGFILTER2 filter = {};
    // Version 1 selects the REGFILTERPINS form of the pin union, which is the form AMOVIESETUP_PIN
    // has.
    filter.dwVersion = 1;
    filter.dwMerit = setup.dwMerit;
    filter.cPins = setup.nPins;
    filter.rgPins = setup.lpPin;
    return mapper->RegisterFilter(*setup.clsID, setup.strName, nullptr, &CLSID_LegacyAmFilterCategory, nullptr,
                                  &filter);
}

// The older mapper takes the filter, then each pin, then each pin's types.
HRESULT RegisterWithMapper(IFilterMapper* mapper, const AMOVIESETUP_FILTER& setup, bool bRegister) {
    // Removal needs just the class ID; the pins and types are not visited.
    if (!bRegister) return mapper->UnregisterFilter(*setup.clsID);
    HRESULT hr = mapper->RegisterFilter(*setup.clsID, setup.strName, setup.dwMerit);
    // Both loops test hr, so the first failure ends the work and is returned, with earlier records
    // left in place. A filter with two pins of one and two types takes 1 + 2 + 3 = 6 calls.
    for (UINT p = 0; SUCCEEDED(hr) && p < setup.nPins; ++p) {
        const AMOVIESETUP_PIN& pin = setup.lpPin[p];
        // RegisterPin takes the connecting filter's class ID by value, so a null pointer in the
        // setup data becomes CLSID_NULL instead of being dereferenced.
        hr = mapper->RegisterPin(*setup.clsID, pin.strName, pin.bRendered, pin.bOutput, pin.bZero, pin.bMany,
                                 pin.clsConnectsToFilter ? *pin.clsConnectsToFilter : CLSID_NULL,
                                 pin.strConnectsToPin);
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
    // COM must be initialised on the calling thread. The older mapper is tried only if the newer
    // one cannot be created; a failure while registering with the newer one does not lead to a
    // second attempt.
    if (SUCCEEDED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                   reinterpret_cast<void**>(&mapper2)))) {
        hr = RegisterWithMapper2(mapper2, setup, bRegister);
        mapper2->Release();
    } else {
        hr = CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                              reinterpret_cast<void**>(&mapper));
        // With no mapper at all, removal fails too, since this return comes before the check for a
        // missing registration.
        if (FAILED(hr)) return hr;
        hr = RegisterWithMapper(mapper, setup, bRegister);
        mapper->Release();
    }
    // Removing a filter that is not registered leaves what was asked for.
    if (!bRegister && IsNotRegistered(hr)) return S_OK;
    return hr;
}
