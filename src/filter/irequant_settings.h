// The Corvane MPEG2 Requant Filter's settings interface and class
// identifiers, for host programs (C++).
//
//   IRequantSettings* settings;
//   filter->QueryInterface(IID_IRequantSettings, reinterpret_cast<void**>(&settings));
//   settings->SetRatioPercent(150);  // compression ratio 1.5
#pragma once

#include <windows.h>
#include <unknwn.h>

// {74D31C33-5FCF-4B92-A02D-594D56B1B00B}
inline constexpr CLSID CLSID_RequantFilter = {
    0x74d31c33, 0x5fcf, 0x4b92, {0xa0, 0x2d, 0x59, 0x4d, 0x56, 0xb1, 0xb0, 0x0b}};
// {435B92A9-27C9-4821-8B45-60A467E5DAAB}
inline constexpr CLSID CLSID_RequantSettingsPage = {
    0x435b92a9, 0x27c9, 0x4821, {0x8b, 0x45, 0x60, 0xa4, 0x67, 0xe5, 0xda, 0xab}};
// {B5450341-298C-40A1-940D-B37DB0C64DAB}
inline constexpr CLSID CLSID_RequantAboutPage = {
    0xb5450341, 0x298c, 0x40a1, {0x94, 0x0d, 0xb3, 0x7d, 0xb0, 0xc6, 0x4d, 0xab}};
// {8FF0EB9B-8812-4F27-A26F-A6975562EF38}
inline constexpr IID IID_IRequantSettings = {
    0x8ff0eb9b, 0x8812, 0x4f27, {0xa2, 0x6f, 0xa6, 0x97, 0x55, 0x62, 0xef, 0x38}};

// Methods in vtable order after QueryInterface, AddRef and Release.
struct IRequantSettings : public IUnknown {
    // The compression ratio times 100 (100 = no recompression, 200 = half the bit rate).
    virtual HRESULT STDMETHODCALLTYPE GetRatioPercent(LONG* pRatioPercent) = 0;
    // Takes effect in a running stream and is stored for the filter's instance.
    virtual HRESULT STDMETHODCALLTYPE SetRatioPercent(LONG ratioPercent) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved1(LONG, LONG, LONG) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reserved2(LONG, LONG, LONG) = 0;
    // Pictures seen since streaming started, and the stream's frame rate.
    virtual HRESULT STDMETHODCALLTYPE GetStatistics(LONG* pPictureCount, double* pFrameRate) = 0;
};
