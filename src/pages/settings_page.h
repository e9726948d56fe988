// The "Special Effects" page: the compression ratio with one decimal in a
// single edit box, written back times 100 through IRequantSettings.
#pragma once

#include <cstdint>

#include "irequant_settings.h"
#include "property_page.h"

class SettingsPage : public CBasePropertyPage {
public:
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    HRESULT OnConnect(IUnknown* pUnknown) override;
    HRESULT OnDisconnect() override;
    HRESULT OnActivate() override;
    HRESULT OnDeactivate() override;
    HRESULT OnApplyChanges() override;
    INT_PTR OnReceiveMessage(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam) override;

    // The typed ratio times 100, truncated toward zero and held to the 32-bit range.
    static int32_t RatioPercentFromText(const char* text);

private:
    explicit SettingsPage(LPUNKNOWN pUnk);

    // TRUE while the edit box holds the filter's value: only then does a
    // control notification come from the user.
    BOOL m_bActive;
    IRequantSettings* m_pSettings;  // one reference held while connected
};
