// What a module tells the system about itself: the setup data of its
// filters for the filter mapper, the factory table that COM creates its
// classes from, and the self-registration that writes both.
#pragma once

#include <dshow.h>

#include "com_base.h"

// The filter mapper's own records describe pins and their media types.
typedef REGPINTYPES AMOVIESETUP_MEDIATYPE;
typedef REGFILTERPINS AMOVIESETUP_PIN;

struct AMOVIESETUP_FILTER {
    const CLSID* clsID;
    const WCHAR* strName;
    DWORD dwMerit;
    UINT nPins;
    const AMOVIESETUP_PIN* lpPin;
};

// Creates a class's object for the given controlling IUnknown; stores a
// failure through phr and returns null when it cannot.
typedef CUnknown*(CALLBACK* LPFNNewCOMObject)(LPUNKNOWN pUnkOuter, HRESULT* phr);
// Called with TRUE when the module loads and FALSE when it unloads.
typedef void(CALLBACK* LPFNInitRoutine)(BOOL bLoading, const CLSID* rclsid);

struct CFactoryTemplate {
    const WCHAR* m_Name;
    const CLSID* m_ClsID;
    LPFNNewCOMObject m_lpfnNew;
    LPFNInitRoutine m_lpfnInit;
    const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;
};

// The module defines its factory table.
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;

// Registers (TRUE) or unregisters (FALSE) every class of the factory table
// and every filter with setup data.
STDAPI AMovieDllRegisterServer2(BOOL bRegister);

// Adds the filter to, or removes it from, the filter mapper.
HRESULT RegisterFilterWithMapper(const AMOVIESETUP_FILTER& setup, bool bRegister);

// The module's entry point: records the instance handle and runs the
// templates' init routines.
BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID pv);
