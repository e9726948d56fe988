// The "About" page: the filter's name and the version line built from the
// module's version record.
#pragma once

#include "property_page.h"

class AboutPage : public CBasePropertyPage {
public:
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    HRESULT OnActivate() override;

private:
    explicit AboutPage(LPUNKNOWN pUnk);
};
