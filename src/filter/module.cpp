// The module: its factory table, the filter's registration data and the
// exported entry points.
#include "about_page.h"
#include "registration.h"
#include "requant_filter.h"
#include "settings_page.h"

namespace {

const AMOVIESETUP_MEDIATYPE kPinTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_MPEG2_VIDEO}};

const AMOVIESETUP_PIN kPins[] = {
    {const_cast<LPWSTR>(L"Input Video"), TRUE, FALSE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kPinTypes},
    {const_cast<LPWSTR>(L"Output Video"), TRUE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 1, kPinTypes},
};

// Applications add the filter by CLSID; the graph builder never picks it on its own.
const AMOVIESETUP_FILTER kFilterSetup = {&CLSID_RequantFilter, L"Corvane MPEG2 Requant Filter", MERIT_DO_NOT_USE,
                                          2, kPins};

}  // namespace

// Every entry points at the filter's setup data, so registering writes the
// filter's mapper entry once per entry, always with the same data.
CFactoryTemplate g_Templates[] = {
    {L"Corvane MPEG2 Requant Filter", &CLSID_RequantFilter, RequantFilter::CreateInstance, nullptr, &kFilterSetup},
    {L"Settings", &CLSID_RequantSettingsPage, SettingsPage::CreateInstance, nullptr, &kFilterSetup},
    {L"__Corvane MPEG2 Requant Filter About Property Page", &CLSID_RequantAboutPage, AboutPage::CreateInstance,
     nullptr, &kFilterSetup},
};
int g_cTemplates = sizeof g_Templates / sizeof g_Templates[0];

STDAPI DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }

STDAPI DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pReserved) {
    return DllEntryPoint(hInstance, dwReason, pReserved);
}
