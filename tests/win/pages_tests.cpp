// Tests of the two property pages in real windows: in the system's property
// frame opened on the filter's page list, hosted one by one through
// IPropertyPage, and the dialogs, strings, bitmap and version record read
// back from the module as built.
#include <windows.h>
#include <commctrl.h>
#include <prsht.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "check.h"
#include "dialog_template.h"
#include "test_support.h"
#include "version.h"

namespace {

// These ids also stand in the first column of kSettingsItems and kAboutItems, so a renumbered
// control has to change in both places.
constexpr int kRatioBox = 1012;
constexpr int kVersionText = 1013;
constexpr int kUnusedBoxes[] = {1014, 1015, 1016, 1017, 1018, 1019};
constexpr char kVersionLine[] = "Version " REQUANT_VERSION " (build " REQUANT_VERSION_BUILD_TEXT ")";

// A page site that records the status changes a page reports.
class TestPageSite : public CSimpleObject<IPropertyPageSite, &IID_IPropertyPageSite> {
public:
    STDMETHODIMP OnStatusChange(DWORD dwFlags) override {
        lastStatus = dwFlags;
        ++statusChanges;
        return S_OK;
    }
    STDMETHODIMP GetLocaleID(LCID* pLocaleID) override {
        if (!pLocaleID) return E_POINTER;
        *pLocaleID = LOCALE_USER_DEFAULT;
        return S_OK;
    }
    // The out pointer is cleared even though the call fails, as COM asks, so a page that ignores
    // the result does not read a stray pointer.
    STDMETHODIMP GetPageContainer(IUnknown** ppUnk) override {
        if (ppUnk) *ppUnk = nullptr;
        return E_NOTIMPL;
    }
    // S_FALSE tells the page that the site did not use the key.
    STDMETHODIMP TranslateAccelerator(MSG*) override { return S_FALSE; }

    // Only the latest flags are kept. The counter is what lets a test show that a page reported
    // nothing at all.
    DWORD lastStatus = 0;
    int statusChanges = 0;
};

// The buffer starts zeroed, so a null or vanished window gives an empty string and the comparison
// in the test fails plainly. Text beyond 255 characters is cut. For a window of another thread the
// text is fetched by a message, so that thread must be pumping.
std::string TextOf(HWND window) {
    char text[256] = {};
    GetWindowTextA(window, text, sizeof text);
    return text;
}

// A page created by CLSID, given a site and the filter, and activated in a
// window of the test's own.
struct HostedPage {
    ComPtr<IPropertyPage> page;
    ComPtr<TestPageSite> site;
    HWND host = nullptr;

    // The chain stops at the first failure, and the destructor copes with whatever was reached by
    // then. The host window is not made visible, which is why the hosted tests look controls up by
    // id and do not use VisibleControl.
    bool Open(REFCLSID clsid, IUnknown* object) {
        host = CreateWindowExW(0, L"STATIC", L"page host", WS_OVERLAPPEDWINDOW, 0, 0, 600, 400, nullptr, nullptr,
                               nullptr, nullptr);
        site = ComPtr<TestPageSite>(new TestPageSite());
        return host && SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                                                  page.outVoid())) &&
               SUCCEEDED(page->SetPageSite(site.get())) && SUCCEEDED(page->SetObjects(1, &object));
    }
    // Kept apart from Open so that a test can activate the same page more than once, as the About
    // test does. Open must have succeeded first, since page is used unchecked.
    HRESULT Activate() {
        const RECT rect = {0, 0, 500, 300};
        return page->Activate(host, &rect, FALSE);
    }
    // The page's dialog is the only child the host gets. It is looked up on each call because a
    // page makes a new window when it is activated again, so a stored handle would go stale.
    HWND Dialog() const { return GetWindow(host, GW_CHILD); }
    HWND Control(int id) const { return GetDlgItem(Dialog(), id); }
    // Teardown runs in the reverse order of Open: the page drops its window while the parent still
    // exists, then its object, then its site. Results are ignored because the page may be
    // deactivated already or may not have got that far.
    ~HostedPage() {
        if (page) {
            page->Deactivate();
            page->SetObjects(0, nullptr);
            page->SetPageSite(nullptr);
        }
        if (host) DestroyWindow(host);
    }
};

void CheckUnusedBoxes(const HostedPage& hosted) {
    for (int id : kUnusedBoxes) {
        const HWND box = hosted.Control(id);
        // A missing box fails as well, so the check covers presence, the disabled state and empty
        // text together.
        CHECK(box && !IsWindowEnabled(box) && GetWindowTextLengthW(box) == 0);
    }
}

HMODULE Module() {
    // Loaded on first use and kept until the process ends, so resource pointers taken from it stay
    // valid across the tests.
    static const HMODULE module = LoadLibraryW(std::wstring(g_args.modulePath.begin(), g_args.modulePath.end()).c_str());
    return module;
}

// A window of this process's thread that shows a control with this id.
struct FindControl {
    // Carries the wanted id into the enumeration and the match back out, since the callback gets a
    // single LPARAM.
    int id;
    HWND found;
};

BOOL CALLBACK FindVisibleControl(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<FindControl*>(param);
    // Visibility ties the match to the page now showing, because a window counts as visible only
    // if its parents are too. Returning FALSE ends the walk and keeps the first match.
    if (GetDlgCtrlID(window) == search->id && IsWindowVisible(window)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

// EnumChildWindows visits all descendants, whereas GetDlgItem sees direct children only and the
// page's controls lie deeper than the frame. The result is null when nothing matches, which TextOf
// turns into an empty string.
HWND VisibleControl(HWND root, int id) {
    FindControl search = {id, nullptr};
    EnumChildWindows(root, FindVisibleControl, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Writes what the screen shows of a window as a 24-bit bitmap file.
bool SaveWindowBitmap(HWND window, const std::string& path) {
    RECT rect;
    if (!GetWindowRect(window, &rect)) return false;
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    // The source is the screen, not the window, so the window must be painted and uncovered at
    // this moment. GetWindowRect already gave screen coordinates, which suit the screen DC as they
    // are.
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    // GetDIBits requires that the bitmap is not selected into a device context, so it is taken out
    // here first.
    SelectObject(memory, old);

    BITMAPINFOHEADER info = {};
    info.biSize = sizeof info;
    info.biWidth = width;
    // A positive height asks for rows from the bottom up, the usual order in a bitmap file.
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    // Each row is padded to a multiple of four bytes. A width of 109 gives 327 bytes, and (327 +
    // 3) & ~3 makes 328.
    const DWORD rowBytes = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
    std::vector<BYTE> pixels(rowBytes * static_cast<DWORD>(height));
    const int rows = GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), pixels.data(),
                               reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    // Tested only after the GDI objects are freed, so that a short read does not leak them.
    if (rows != height) return false;

    BITMAPFILEHEADER file = {};
    // Stored low byte first, this gives the letters BM that open a bitmap file.
    file.bfType = 0x4D42;
    // The pixels follow both headers directly: 14 + 40 = 54 bytes.
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    const bool written = std::fwrite(&file, sizeof file, 1, out) == 1 && std::fwrite(&info, sizeof info, 1, out) == 1 &&
                         std::fwrite(pixels.data(), 1, pixels.size(), out) == pixels.size();
    // fclose stands first so that the file is closed even after a failed write, and a failure to
    // flush the last bytes counts as a failure too.
    return std::fclose(out) == 0 && written;
}

// What the thread that drives the property frame saw.
struct FrameObservation {
    // Has no default: the test must set it before the driver thread starts. The other members are
    // written by the driver and read by the test after its wait, which is why there is no lock.
    DWORD frameThread;
    HWND frame = nullptr;
    std::vector<std::wstring> tabs;
    std::string firstPageVersion;
    std::string secondPageRatio;
    bool screenshotsSaved = false;
};

// Takes the first visible top-level window of the system dialog class, #32770, and stores it
// through the pointer in param. If none is found the target stays null and the caller tries again.
BOOL CALLBACK FindFrame(HWND window, LPARAM param) {
    WCHAR className[16] = {};
    GetClassNameW(window, className, 16);
    if (IsWindowVisible(window) && std::wstring(className) == L"#32770") {
        *reinterpret_cast<HWND*>(param) = window;
        return FALSE;
    }
    return TRUE;
}

// Waits for the frame, reads its tabs and both pages, saves them as
// pictures and closes the frame, so that the modal frame always ends.
DWORD WINAPI DriveFrame(void* param) {
    auto* seen = static_cast<FrameObservation*>(param);
    // Looks every 100 ms, for at most about 10 seconds. The work needs a thread of its own because
    // the test's thread sits inside the modal frame.
    for (int tries = 0; tries < 100 && !seen->frame; ++tries) {
        Sleep(100);
        EnumThreadWindows(seen->frameThread, FindFrame, reinterpret_cast<LPARAM>(&seen->frame));
    }
    // The frame member stays null here, and the test reports that as its failure.
    if (!seen->frame) return 0;
    // The frame can be visible before its first page is built, so the page gets time to appear.
    Sleep(500);

    // Sent messages are handled on the frame's thread by its modal loop. Both threads share one
    // process, so the pointers passed in TCITEMW below are valid there.
    const auto tab = reinterpret_cast<HWND>(SendMessageW(seen->frame, PSM_GETTABCONTROL, 0, 0));
    const auto tabCount = static_cast<int>(SendMessageW(tab, TCM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < tabCount; ++i) {
        WCHAR text[64] = {};
        TCITEMW item = {};
        item.mask = TCIF_TEXT;
        item.pszText = text;
        item.cchTextMax = 64;
        SendMessageW(tab, TCM_GETITEMW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
        seen->tabs.push_back(text);
    }

    const std::string screens = g_args.screensDir;
    seen->firstPageVersion = TextOf(VisibleControl(seen->frame, kVersionText));
    // The picture is copied from the screen, so everything is repainted at once and given a moment
    // to show before the copy.
    RedrawWindow(seen->frame, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    Sleep(300);
    bool saved = SaveWindowBitmap(seen->frame, screens + "/about_page.bmp");

    // Selects by zero-based index, so 1 is the second page. The ratio box is looked up only after
    // the switch, since VisibleControl skips hidden pages.
    SendMessageW(seen->frame, PSM_SETCURSEL, 1, 0);
    Sleep(500);
    seen->secondPageRatio = TextOf(VisibleControl(seen->frame, kRatioBox));
    RedrawWindow(seen->frame, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    Sleep(300);
    // The call stands left of && so that the second picture is taken even if the first failed.
    saved = SaveWindowBitmap(seen->frame, screens + "/settings_page.bmp") && saved;
    seen->screenshotsSaved = saved;

    // Posted rather than sent, so the driver does not wait inside a call that tears the frame
    // down. Cancel leaves without applying anything.
    PostMessageW(seen->frame, PSM_PRESSBUTTON, PSBTN_CANCEL, 0);
    // Should the frame ignore the button, close it outright.
    for (int tries = 0; tries < 50 && IsWindow(seen->frame); ++tries) Sleep(100);
    if (IsWindow(seen->frame)) PostMessageW(seen->frame, WM_CLOSE, 0, 0);
    return 0;
}

}  // namespace

WIN_TEST(pages, PropertyFrameShowsAboutThenSettings) {
    ComPtr<IBaseFilter> filter = CreateFilter();
    REQUIRE(filter);
    // A ratio set beforehand shows that the page reads this filter's value: 150 must come up as
    // 1.5.
    REQUIRE_HR(SettingsOf(filter.get())->SetRatioPercent(150), S_OK);
    ComPtr<ISpecifyPropertyPages> specify;
    REQUIRE_HR(filter->QueryInterface(IID_ISpecifyPropertyPages, specify.outVoid()), S_OK);
    CAUUID pages = {};
    REQUIRE_HR(specify->GetPages(&pages), S_OK);

    FrameObservation seen;
    // Set before CreateThread, because the driver reads it straight away and searches only this
    // thread's windows.
    seen.frameThread = GetCurrentThreadId();
    HANDLE driver = CreateThread(nullptr, 0, DriveFrame, &seen, 0, nullptr);
    REQUIRE(driver != nullptr);
    IUnknown* objects[] = {filter.get()};
    // This call is modal and runs the message loop that the driver's messages depend on. It
    // returns once the driver has closed the frame.
    const HRESULT hr = OleCreatePropertyFrame(nullptr, 0, 0, L"Requant", 1, objects, pages.cElems, pages.pElems,
                                              LOCALE_USER_DEFAULT, 0, nullptr);
    // The driver writes into seen, which lives on this stack, so it must finish before the checks.
    // Its own waits add up to at most 10 + 1.6 + 5 = 16.6 seconds, well inside this limit.
    WaitForSingleObject(driver, 30000);
    CloseHandle(driver);
    // The array of page ids was allocated by GetPages and belongs to the caller.
    CoTaskMemFree(pages.pElems);

    CHECK_HR(hr, S_OK);
    REQUIRE(seen.frame != nullptr);
    // Pins the page order as well as the titles. The driver counts on it when it reads the version
    // first and the ratio second.
    CHECK(seen.tabs == (std::vector<std::wstring>{L"About", L"Special Effects"}));
    CHECK(seen.firstPageVersion == kVersionLine);
    CHECK(seen.secondPageRatio == "1.5");
    CHECK(seen.screenshotsSaved);
}

WIN_TEST(pages, SettingsPageShowsStoredRatio) {
    ComPtr<IBaseFilter> filter = CreateFilter();
    REQUIRE(filter);
    // The box shows hundredths as a number with one decimal, so 123 comes out as 1.2 and a plain
    // 100 keeps its ".0".
    const struct {
        LONG stored;
        const char* shown;
    } cases[] = {{150, "1.5"}, {123, "1.2"}, {100, "1.0"}, {0, "0.0"}};
    for (const auto& c : cases) {
        REQUIRE_HR(SettingsOf(filter.get())->SetRatioPercent(c.stored), S_OK);
        // Made anew for each case, so each page starts unmodified and reads the value stored just
        // before.
        HostedPage hosted;
        REQUIRE(hosted.Open(CLSID_RequantSettingsPage, filter.get()));
        REQUIRE_HR(hosted.Activate(), S_OK);
        CHECK(TextOf(hosted.Control(kRatioBox)) == c.shown);
        // Showing the value is not a change.
        CHECK_HR(hosted.page->IsPageDirty(), S_FALSE);
        CHECK(hosted.site->statusChanges == 0);
        CheckUnusedBoxes(hosted);
    }
}

WIN_TEST(pages, SettingsPageAppliesTypedRatio) {
    ComPtr<IBaseFilter> filter = CreateFilter();
    REQUIRE(filter);
    // The leading number is multiplied by 100 and cut toward zero: 0.29 * 100 is slightly below 29
    // in binary floating point, so 28 is stored. Text without a number gives 0, and a trailing "x"
    // is ignored. Results beyond 32 bits stop at the limit, as 21474836.48 does, being one over
    // INT32_MAX.
    const struct {
        const char* typed;
        LONG stored;
    } cases[] = {{"2", 200},        {"1.55", 155},          {"0.29", 28},         {"letters", 0},
                 {"-1", -100},      {"  1.5x", 150},        {"1e300", INT32_MAX}, {"-1e300", INT32_MIN},
                 {"21474836.48", INT32_MAX}};
    for (const auto& c : cases) {
        // No case expects 100, so a ratio still at 100 afterwards shows that Apply stored nothing.
        REQUIRE_HR(SettingsOf(filter.get())->SetRatioPercent(100), S_OK);
        HostedPage hosted;
        REQUIRE(hosted.Open(CLSID_RequantSettingsPage, filter.get()));
        REQUIRE_HR(hosted.Activate(), S_OK);
        // Setting the text of a single-line edit box notifies its dialog within the call, so the
        // dirty state can be checked at once.
        SetWindowTextA(hosted.Control(kRatioBox), c.typed);
        CHECK_HR(hosted.page->IsPageDirty(), S_OK);
        CHECK(hosted.site->lastStatus == PROPPAGESTATUS_DIRTY);
        CHECK_HR(hosted.page->Apply(), S_OK);
        LONG ratio = 0;
        CHECK_HR(SettingsOf(filter.get())->GetRatioPercent(&ratio), S_OK);
        if (!CHECK(ratio == c.stored)) std::printf("    typed \"%s\" stored %ld\n", c.typed, ratio);
        CHECK_HR(hosted.page->IsPageDirty(), S_FALSE);
        // Apply must not rewrite the box, even where the stored value was cut or limited.
        CHECK(TextOf(hosted.Control(kRatioBox)) == c.typed);
        CheckUnusedBoxes(hosted);
    }

    // A stored 123 shows as 1.2; a click into the box is a command, and Apply then stores 120.
    REQUIRE_HR(SettingsOf(filter.get())->SetRatioPercent(123), S_OK);
    HostedPage hosted;
    REQUIRE(hosted.Open(CLSID_RequantSettingsPage, filter.get()));
    REQUIRE_HR(hosted.Activate(), S_OK);
    const HWND box = hosted.Control(kRatioBox);
    // The text is left alone, so the dirty state below can come only from this notification.
    SendMessageW(hosted.Dialog(), WM_COMMAND, MAKEWPARAM(kRatioBox, EN_SETFOCUS), reinterpret_cast<LPARAM>(box));
    CHECK_HR(hosted.page->IsPageDirty(), S_OK);
    CHECK_HR(hosted.page->Apply(), S_OK);
    LONG ratio = 0;
    CHECK_HR(SettingsOf(filter.get())->GetRatioPercent(&ratio), S_OK);
    if (!CHECK(ratio == 120)) std::printf("    shown \"1.2\" stored %ld\n", ratio);
}

WIN_TEST(pages, SettingsPageNeedsTheSettingsInterface) {
    ComPtr<IPropertyPage> page;
    REQUIRE_HR(CoCreateInstance(CLSID_RequantSettingsPage, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage,
                                page.outVoid()),
               S_OK);
    // A filter graph is a real COM object that lacks the settings interface, so the refusal comes
    // from the interface query and not from a bad pointer.
    ComPtr<IUnknown> graph;
    REQUIRE_HR(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, graph.outVoid()), S_OK);
    IUnknown* objects[] = {graph.get()};
    CHECK_HR(page->SetObjects(1, objects), E_NOINTERFACE);
    // A null array is an error only together with a count of one; the teardown in HostedPage
    // passes zero and null to let the object go.
    CHECK_HR(page->SetObjects(1, nullptr), E_POINTER);
    // Without a site and a connected object there is nothing to apply to.
    CHECK_HR(page->Apply(), E_UNEXPECTED);
    // Title and size must be available before any site or object is connected. The caller frees
    // the title string.
    PROPPAGEINFO info = {};
    REQUIRE_HR(page->GetPageInfo(&info), S_OK);
    CHECK(std::wstring(info.pszTitle) == L"Special Effects");
    CHECK(info.size.cx > 0 && info.size.cy > 0);
    CoTaskMemFree(info.pszTitle);
}

WIN_TEST(pages, AboutPageShowsVersionLine) {
    ComPtr<IBaseFilter> filter = CreateFilter();
    REQUIRE(filter);
    HostedPage hosted;
    REQUIRE(hosted.Open(CLSID_RequantAboutPage, filter.get()));
    // The second round shows that the version line is filled in again for the new dialog window.
    for (int activation = 0; activation < 2; ++activation) {
        REQUIRE_HR(hosted.Activate(), S_OK);
        CHECK(TextOf(hosted.Control(kVersionText)) == kVersionLine);
        // Unlike the ratio box, a command from this control must leave the page unmodified.
        SendMessageW(hosted.Dialog(), WM_COMMAND, MAKEWPARAM(kVersionText, 0), 0);
        CHECK_HR(hosted.page->IsPageDirty(), S_FALSE);
        CHECK_HR(hosted.page->Apply(), S_OK);
        CHECK_HR(hosted.page->Deactivate(), S_OK);
    }
    PROPPAGEINFO info = {};
    REQUIRE_HR(hosted.page->GetPageInfo(&info), S_OK);
    CHECK(std::wstring(info.pszTitle) == L"About");
    CoTaskMemFree(info.pszTitle);
}

namespace {

struct ExpectedItem {
    // Signed, so that labels without an id of their own compare as -1 in both the extended and the
    // plain template.
    int32_t id;
    const wchar_t* className;
    const wchar_t* text;  // null: the bitmap below
    short x, y, cx, cy;
    DWORD style;  // beyond WS_CHILD | WS_VISIBLE
    DWORD exStyle;
};

constexpr DWORD kStaticLabel = WS_GROUP | SS_LEFT;
constexpr DWORD kUnusedBox = WS_DISABLED | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;

// Listed in template order, which CheckItems compares index by index and which also sets the tab
// order. Moving a control in the dialog therefore means moving its row here.
const ExpectedItem kSettingsItems[] = {
    {1012, L"Edit", L"", 91, 23, 34, 12, WS_BORDER | WS_TABSTOP | ES_CENTER | ES_AUTOHSCROLL, WS_EX_RIGHT},
    {-1, L"Button", L"Settings", 5, 6, 235, 118, BS_GROUPBOX, 0},
    {-1, L"Static", L"Compression ratio", 9, 25, 56, 8, kStaticLabel, 0},
    {-1, L"Static", L"1 - without recompression", 9, 36, 85, 8, kStaticLabel, 0},
    {-1, L"Static", L"2 - decrease input bitrate twice, etc.", 9, 47, 118, 8, kStaticLabel, 0},
    {-1, L"Static", L"I frames:", 105, 68, 27, 10, kStaticLabel, 0},
    {-1, L"Static", L"P Frames:", 105, 87, 43, 10, kStaticLabel, 0},
    {-1, L"Static", L"B Frames:", 105, 105, 35, 11, kStaticLabel, 0},
    {1014, L"Edit", L"", 156, 67, 28, 12, WS_DISABLED | WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE},
    {1015, L"Edit", L"", 156, 86, 28, 12, kUnusedBox, 0},
    {1016, L"Edit", L"", 200, 67, 28, 12, kUnusedBox, 0},
    {1017, L"Edit", L"", 200, 86, 28, 12, kUnusedBox, 0},
    {1018, L"Edit", L"", 156, 105, 28, 12, kUnusedBox, 0},
    {1019, L"Edit", L"", 200, 105, 28, 12, kUnusedBox, 0},
    {-1, L"Static", L"quan. divisor", 149, 51, 41, 10, kStaticLabel, 0},
    {-1, L"Static", L"coeff. num. ", 199, 51, 36, 10, kStaticLabel, 0},
};

constexpr DWORD kCentredLine = WS_GROUP | SS_CENTER;

// The "D" of control 1013 is only the text in the template; the running page replaces it with the
// version line.
const ExpectedItem kAboutItems[] = {
    {-1, L"Static", L"MPEG2 Requant Filter", 14, 39, 132, 8, kCentredLine, 0},
    {-1, L"Static", L"Corvane Video Tools", 14, 71, 132, 8, kCentredLine, 0},
    {-1, L"Static", nullptr, 158, 25, 73, 74, SS_BITMAP, 0},
    {1013, L"Static", L"D", 14, 55, 132, 8, kCentredLine, 0},
    {-1, L"Static", L"www.corvane.example", 14, 87, 132, 8, kCentredLine, 0},
};

bool ReadDialog(int id, DialogTemplate* dialog) {
    // Resource type 5 is RT_DIALOG. The data belongs to the loaded module and is not freed here,
    // and its size goes to the parser along with the pointer.
    const HRSRC found = FindResourceW(Module(), MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(5));
    const HGLOBAL loaded = found ? LoadResource(Module(), found) : nullptr;
    const void* data = loaded ? LockResource(loaded) : nullptr;
    return data && ParseDialogTemplate(static_cast<const BYTE*>(data), SizeofResource(Module(), found), dialog);
}

template <size_t N>
void CheckItems(const DialogTemplate& dialog, const ExpectedItem (&expected)[N]) {
    // The counts must agree first, because the loop below indexes both lists up to N.
    REQUIRE(dialog.items.size() == N);
    for (size_t i = 0; i < N; ++i) {
        const DialogItem& item = dialog.items[i];
        const ExpectedItem& want = expected[i];
        // Window class names ignore case, so they are compared that way. An item has either text,
        // marked by a negative ordinal, or a resource number, which for the picture is 104.
        const bool same =
            item.id == want.id && _wcsicmp(item.className.c_str(), want.className) == 0 &&
            (want.text ? item.textOrdinal < 0 && item.text == want.text : item.textOrdinal == 104) &&
            item.x == want.x && item.y == want.y && item.cx == want.cx && item.cy == want.cy &&
            item.style == (WS_CHILD | WS_VISIBLE | want.style) && item.exStyle == want.exStyle;
        if (!CHECK(same)) std::printf("    control %u\n", static_cast<unsigned>(i));
    }
}

std::wstring VersionString(const std::vector<BYTE>& record, const wchar_t* name) {
    void* value = nullptr;
    UINT length = 0;
    // The key joins language 0409 with code page 04E4, which is 1252 in hexadecimal, the same pair
    // the version test expects under Translation.
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904E4\\") + name;
    // The marker keeps an absent string apart from an empty one, since several entries must exist
    // with an empty value.
    if (!VerQueryValueW(record.data(), path.c_str(), &value, &length)) return L"<missing>";
    return length == 0 ? std::wstring() : std::wstring(static_cast<const wchar_t*>(value));
}

}  // namespace

WIN_TEST(pages, DialogTemplatesAsBuilt) {
    DialogTemplate settings;
    REQUIRE(ReadDialog(101, &settings));
    CHECK(settings.extended);
    // Compared whole, so an extra style bit fails too. DS_SETFONT is what makes the font fields
    // part of the template.
    CHECK(settings.style == (WS_CHILD | DS_SETFONT) && settings.exStyle == 0);
    CHECK(settings.cx == 255 && settings.cy == 145);
    CHECK(settings.typeface == L"MS Shell Dlg" && settings.pointSize == 8 && settings.weight == 0 &&
          settings.italic == 0 && settings.charset == 1);
    CHECK(settings.menu.empty() && settings.className.empty() && settings.title.empty());
    CheckItems(settings, kSettingsItems);

    DialogTemplate about;
    REQUIRE(ReadDialog(102, &about));
    CHECK(!about.extended);
    CHECK(about.style == (WS_CHILD | DS_SETFONT) && about.exStyle == 0);
    CHECK(about.cx == 238 && about.cy == 116);
    // A plain template stores only the typeface and size, so weight, italic and charset are
    // checked for the extended one alone.
    CHECK(about.typeface == L"MS Sans Serif" && about.pointSize == 8);
    CHECK(about.menu.empty() && about.className.empty() && about.title.empty());
    CheckItems(about, kAboutItems);
}

WIN_TEST(pages, StringsAndBitmapAsBuilt) {
    const struct {
        UINT id;
        const wchar_t* text;
    } strings[] = {{1015, L"Special Effects"}, {1016, L"About"}};
    // These are the titles that the pages report through GetPageInfo and the frame shows on its
    // tabs.
    for (const auto& s : strings) {
        WCHAR text[64] = {};
        CHECK(LoadStringW(Module(), s.id, text, 64) > 0 && std::wstring(text) == s.text);
    }

    // Resource type 2 is RT_BITMAP. Such a resource has no file header, so its data begins at the
    // BITMAPINFOHEADER.
    const HRSRC found = FindResourceW(Module(), MAKEINTRESOURCEW(104), MAKEINTRESOURCEW(2));
    const HGLOBAL loaded = found ? LoadResource(Module(), found) : nullptr;
    const auto* header = static_cast<const BITMAPINFOHEADER*>(loaded ? LockResource(loaded) : nullptr);
    REQUIRE(header != nullptr);
    CHECK(header->biWidth == 109 && header->biHeight == 120);
    CHECK(header->biBitCount == 24 && header->biCompression == BI_RGB && header->biPlanes == 1);
    // A row of 109 pixels takes 327 bytes, padded to 328, so 120 rows need 39360 bytes after the
    // header. The size may be larger because of padding.
    CHECK(SizeofResource(Module(), found) >= sizeof(BITMAPINFOHEADER) + 328u * 120u);
}

WIN_TEST(pages, VersionRecordAsBuilt) {
    const std::wstring path(g_args.modulePath.begin(), g_args.modulePath.end());
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
    REQUIRE(size > 0);
    // VerQueryValueW returns pointers into this buffer, so it must outlive fixed and translation.
    std::vector<BYTE> record(size);
    REQUIRE(GetFileVersionInfoW(path.c_str(), 0, size, record.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    REQUIRE(VerQueryValueW(record.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed);
    CHECK(fixed->dwSignature == 0xFEEF04BD);
    CHECK(fixed->dwFileVersionMS == MAKELONG(0, 1) && fixed->dwFileVersionLS == MAKELONG(532, 1));
    CHECK(fixed->dwProductVersionMS == MAKELONG(0, 1) && fixed->dwProductVersionLS == MAKELONG(532, 1));

    WORD* translation = nullptr;
    REQUIRE(VerQueryValueW(record.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                           &length));
    // Four bytes hold exactly one pair of language and code page.
    CHECK(length == 4 && translation[0] == 0x0409 && translation[1] == 1252);

    const struct {
        const wchar_t* name;
        const wchar_t* value;
    } strings[] = {
        {L"FileVersion", L"1, 0, 1, 532"},    {L"ProductVersion", L"1, 0, 1, 532"},
        {L"ActiveMovie", L"Filter dll"},       {L"OLESelfRegister", L"AM20"},
        {L"Comment", L""},                     {L"Comments", L""},
        {L"LegalTrademarks", L""},             {L"PrivateBuild", L""},
        {L"SpecialBuild", L""},                {L"ProductName", L""},
        {L"CompanyName", L"Corvane Video Tools"},
        {L"FileDescription", L"Corvane MPEG2 Requant Filter (DirectShow)"},
        {L"InternalName", L"corvane_requant"}, {L"OriginalFilename", L"corvane_requant.ax"},
        {L"LegalCopyright", L"Copyright (C) Corvane Video Tools"},
    };
    for (const auto& s : strings) {
        const std::wstring value = VersionString(record, s.name);
        if (!CHECK(value == s.value)) std::printf("    %ls = \"%ls\"\n", s.name, value.c_str());
    }
}
