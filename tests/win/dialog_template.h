// Reads a dialog template resource back, plain (DLGTEMPLATE) or extended
// (DLGTEMPLATEEX), so that tests can compare it with what it must hold.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

struct DialogItem {
    DWORD style;
    DWORD exStyle;
    short x, y, cx, cy;
    int32_t id;
    std::wstring className;  // predefined classes by name: "Button", "Edit", "Static"
    std::wstring text;
    int textOrdinal;  // a resource number in place of the text, or -1
};

struct DialogTemplate {
    bool extended;
    DWORD style;
    DWORD exStyle;
    short x, y, cx, cy;
    std::wstring menu;
    std::wstring className;
    std::wstring title;
    WORD pointSize;
    WORD weight;
    BYTE italic;
    BYTE charset;
    std::wstring typeface;
    std::vector<DialogItem> items;
};

bool ParseDialogTemplate(const BYTE* data, size_t size, DialogTemplate* dialog);
