// Tests of the requant filter module under a real COM runtime and filter
// graph manager: registration, creation, connection rules, settings and
// their persistence, and complete graph runs against the command-line tool.
//
//   filter_tests registered MODULE      after regsvr32 MODULE
//   filter_tests unregistered           after regsvr32 /u MODULE
//   filter_tests filter STREAM EXPECTED_DIR RATIO:CHUNK...
//     EXPECTED_DIR holds ratio<RATIO>_chunk<CHUNK>.m2v, the tool's output for each case.
//   filter_tests pages MODULE SCREENS_DIR   with a display: the property pages
//     SCREENS_DIR receives a bitmap of each page as the property frame shows it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.h"
#include "requant_filter.h"
#include "test_support.h"

namespace {


const std::vector<uint8_t>& Stream() {
    static const std::vector<uint8_t> stream = ReadBinaryFile(g_args.streamPath);
    return stream;
}

std::vector<uint8_t> ExpectedOutput(uint32_t ratioPercent, uint32_t chunk) {
    char name[64];
    std::snprintf(name, sizeof name, "/ratio%u_chunk%u.m2v", ratioPercent, chunk);
    return ReadBinaryFile(g_args.expectedDir + name);
}

struct RegisteredClass {
    const CLSID* clsid;
    const wchar_t* name;
};

const RegisteredClass kRegisteredClasses[] = {
    {&CLSID_RequantFilter, L"Corvane MPEG2 Requant Filter"},
    {&CLSID_RequantSettingsPage, L"Settings"},
    {&CLSID_RequantAboutPage, L"__Corvane MPEG2 Requant Filter About Property Page"},
};

// The default or named string value of a key under HKEY_CLASSES_ROOT.
bool ReadString(const std::wstring& keyName, const wchar_t* valueName, std::wstring* text) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyName.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    WCHAR buffer[MAX_PATH * 2] = {};
    DWORD size = sizeof buffer - sizeof(WCHAR);
    DWORD type = 0;
    const LONG result = RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS || type != REG_SZ) return false;
    *text = buffer;
    return true;
}

bool KeyExists(const std::wstring& keyName) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyName.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

std::wstring NormalisedPath(std::wstring path) {
    for (wchar_t& c : path) c = c == L'/' ? L'\\' : static_cast<wchar_t>(towlower(c));
    return path;
}

std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Whether the filter mapper offers our filter for MPEG-2 video at this merit,
// looking at inputs or outputs.
bool MapperLists(DWORD merit, bool byOutput) {
    ComPtr<IFilterMapper2> mapper;
    if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                mapper.outVoid()))) {
        return false;
    }
    const GUID types[2] = {MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO};
    ComPtr<IEnumMoniker> monikers;
    if (mapper->EnumMatchingFilters(monikers.out(), 0, FALSE, merit, !byOutput, byOutput ? 0 : 1,
                                    byOutput ? nullptr : types, nullptr, nullptr, FALSE, byOutput, byOutput ? 1 : 0,
                                    byOutput ? types : nullptr, nullptr, nullptr) != S_OK) {
        return false;
    }
    bool found = false;
    for (IMoniker* moniker = nullptr; !found && monikers->Next(1, &moniker, nullptr) == S_OK;) {
        ComPtr<IMoniker> held(moniker);
        ComPtr<IPropertyBag> bag;
        if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.outVoid()))) continue;
        VARIANT name;
        VariantInit(&name);
        VARIANT clsid;
        VariantInit(&clsid);
        if (SUCCEEDED(bag->Read(L"FriendlyName", &name, nullptr)) && SUCCEEDED(bag->Read(L"CLSID", &clsid, nullptr))) {
            CLSID listed = GUID_NULL;
            CLSIDFromString(clsid.bstrVal, &listed);
            found = std::wstring(name.bstrVal) == L"Corvane MPEG2 Requant Filter" && listed == CLSID_RequantFilter;
        }
        VariantClear(&name);
        VariantClear(&clsid);
    }
    return found;
}

void CheckSameBytes(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected, const char* label) {
    if (actual == expected) return;
    const auto mismatch = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    check::Fail(__FILE__, __LINE__,
                std::string(label) + ": " + std::to_string(actual.size()) + " bytes, expected " +
                    std::to_string(expected.size()) + ", first difference at " +
                    std::to_string(mismatch.first - actual.begin()));
}

void CheckSameSamples(const std::vector<ReceivedSample>& received, const std::vector<std::vector<uint8_t>>& expected) {
    REQUIRE(received.size() == expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        if (!CHECK(received[i].bytes == expected[i])) {
            std::printf("    output sample %u\n", static_cast<unsigned>(i));
            return;
        }
    }
}

bool Unstamped(const SampleProps& props) {
    return props.timeResult == VFW_E_SAMPLE_TIME_NOT_SET && props.mediaTimeResult == VFW_E_MEDIA_TIME_NOT_SET &&
           !props.syncPoint && !props.preroll && !props.discontinuity;
}

// Every input sample's output sample carries its times and flags, in order,
// and output that did not fit leads the next one: on these streams the spill
// never grows so large that it must leave in samples of its own, so the
// input's samples come out one for one, followed by the end-of-stream
// samples, which carry no times.
void CheckSampleProps(const TestSource& source, const TestSink& sink, uint32_t bufferSize) {
    const std::vector<SampleProps> sent = source.Sent();
    const std::vector<ReceivedSample> received = sink.Samples();
    REQUIRE(!sent.empty());
    REQUIRE(received.size() > sent.size());
    CHECK(sink.EndOfStreams() == 1);
    for (size_t i = 0; i < sent.size(); ++i) {
        if (!CHECK(received[i].props == sent[i])) {
            std::printf("    output sample %u\n", static_cast<unsigned>(i));
            return;
        }
    }
    for (size_t i = sent.size(); i < received.size(); ++i) CHECK(Unstamped(received[i].props));
    std::printf("    %u input samples, %u output samples\n", static_cast<unsigned>(sent.size()),
                static_cast<unsigned>(received.size()));
    for (const ReceivedSample& sample : received) CHECK(sample.bufferSize == static_cast<long>(bufferSize));
}

// A filter object linked into this program, to call the filter's own
// decisions directly; its module counts its instances apart from the .ax.
ComPtr<RequantFilter> CreateLinkedFilter() {
    HRESULT hr = S_OK;
    return ComPtr<RequantFilter>(Hold(static_cast<RequantFilter*>(RequantFilter::CreateInstance(nullptr, &hr))));
}

}  // namespace

WIN_TEST(registered, ClassKeysNameTheModule) {
    for (const RegisteredClass& entry : kRegisteredClasses) {
        const std::wstring key = KeyOf(*entry.clsid);
        std::wstring text;
        CHECK(ReadString(key, nullptr, &text) && text == entry.name);
        CHECK(ReadString(key + L"\\InprocServer32", nullptr, &text) &&
              NormalisedPath(text) == NormalisedPath(Widen(g_args.modulePath)));
        CHECK(ReadString(key + L"\\InprocServer32", L"ThreadingModel", &text) && text == L"Both");
    }
}

WIN_TEST(registered, MapperListsTheFilterAtMeritDoNotUse) {
    CHECK(MapperLists(MERIT_DO_NOT_USE, false));
    CHECK(MapperLists(MERIT_DO_NOT_USE, true));
    CHECK(!MapperLists(MERIT_DO_NOT_USE + 1, false));
    // The pages are classes of the module, not filters.
    const std::wstring filters = KeyOf(CLSID_LegacyAmFilterCategory) + L"\\Instance\\";
    CHECK(KeyExists(filters + KeyOf(CLSID_RequantFilter).substr(6)));
    CHECK(!KeyExists(filters + KeyOf(CLSID_RequantSettingsPage).substr(6)));
    CHECK(!KeyExists(filters + KeyOf(CLSID_RequantAboutPage).substr(6)));
}

WIN_TEST(unregistered, ClassKeysAreGone) {
    for (const RegisteredClass& entry : kRegisteredClasses) CHECK(!KeyExists(KeyOf(*entry.clsid)));
}

WIN_TEST(unregistered, MapperNoLongerListsTheFilter) { CHECK(!MapperLists(MERIT_DO_NOT_USE, false)); }

WIN_TEST(filter, CreatedByClsidAnswersItsInterfaces) {
    ComPtr<IBaseFilter> filter = CreateFilter();
    REQUIRE(filter);
    const IID* answered[] = {&IID_IRequantSettings, &IID_ISpecifyPropertyPages, &IID_IBaseFilter,
                             &IID_IMediaFilter, &IID_IPersist, &IID_IUnknown};
    ComPtr<IUnknown> identity;
    REQUIRE_HR(filter->QueryInterface(IID_IUnknown, identity.outVoid()), S_OK);
    for (const IID* iid : answered) {
        ComPtr<IUnknown> itf;
        CHECK_HR(filter->QueryInterface(*iid, itf.outVoid()), S_OK);
        ComPtr<IUnknown> back;
        CHECK(itf && SUCCEEDED(itf->QueryInterface(IID_IUnknown, back.outVoid())) && back.get() == identity.get());
    }
    ComPtr<IUnknown> refused;
    CHECK_HR(filter->QueryInterface(IID_IPersistStream, refused.outVoid()), E_NOINTERFACE);
    CHECK(!refused);
    CHECK_HR(filter->QueryInterface(IID_IPersist, nullptr), E_POINTER);

    CLSID clsid = GUID_NULL;
    CHECK_HR(filter->GetClassID(&clsid), S_OK);
    CHECK(clsid == CLSID_RequantFilter);
}

WIN_TEST(filter, PinsAreXFormInAndXFormOut) {
    ComPtr<IBaseFilter> filter = CreateFilter();
    REQUIRE(filter);
    ComPtr<IEnumPins> pins;
    REQUIRE_HR(filter->EnumPins(pins.out()), S_OK);
    const struct {
        const wchar_t* name;
        PIN_DIRECTION dir;
    } expected[] = {{L"XForm In", PINDIR_INPUT}, {L"XForm Out", PINDIR_OUTPUT}};
    for (const auto& want : expected) {
        IPin* raw = nullptr;
        REQUIRE_HR(pins->Next(1, &raw, nullptr), S_OK);
        ComPtr<IPin> pin(raw);
        PIN_INFO info = {};
        REQUIRE_HR(pin->QueryPinInfo(&info), S_OK);
        ComPtr<IBaseFilter> owner(info.pFilter);
        CHECK(std::wstring(info.achName) == want.name);
        CHECK(info.dir == want.dir);
        CHECK(owner.get() == filter.get());
        ComPtr<IPin> found;
        CHECK_HR(filter->FindPin(want.name, found.out()), S_OK);
        CHECK(found.get() == pin.get());
    }
    IPin* extra = nullptr;
    CHECK_HR(pins->Next(1, &extra, nullptr), S_FALSE);
}

WIN_TEST(filter, ModuleServesClassObjectsAndUnloadsWhenIdle) {
    ComPtr<IBaseFilter> filter = CreateFilter();
    REQUIRE(filter);
    const HMODULE module = GetModuleHandleW(L"corvane_requant.ax");
    REQUIRE(module != nullptr);
    using CanUnload = HRESULT(WINAPI*)();
    using GetClassObject = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
    const auto canUnload = reinterpret_cast<CanUnload>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    const auto getClassObject =
        reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    REQUIRE(canUnload && getClassObject);

    CHECK_HR(canUnload(), S_FALSE);
    filter.reset();
    CHECK_HR(canUnload(), S_OK);

    ComPtr<IClassFactory> factory;
    REQUIRE_HR(getClassObject(CLSID_RequantFilter, IID_IClassFactory, factory.outVoid()), S_OK);
    CHECK_HR(factory->LockServer(TRUE), S_OK);
    ComPtr<IUnknown> none;
    CHECK_HR(getClassObject(CLSID_NULL, IID_IClassFactory, none.outVoid()), CLASS_E_CLASSNOTAVAILABLE);
    // An outer object may only ask for the inner IUnknown.
    ComPtr<IUnknown> outer;
    REQUIRE_HR(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, outer.outVoid()), S_OK);
    CHECK_HR(factory->CreateInstance(outer.get(), IID_IBaseFilter, none.outVoid()), CLASS_E_NOAGGREGATION);
    factory.reset();
    CHECK_HR(canUnload(), S_FALSE);
    REQUIRE_HR(getClassObject(CLSID_RequantFilter, IID_IClassFactory, factory.outVoid()), S_OK);
    CHECK_HR(factory->LockServer(FALSE), S_OK);
    factory.reset();
    CHECK_HR(canUnload(), S_OK);
}

WIN_TEST(filter, SettingsInterface) {
    ComPtr<IBaseFilter> filter = CreateFilter();
    REQUIRE(filter);
    ComPtr<IRequantSettings> settings = SettingsOf(filter.get());
    REQUIRE(settings);
    LONG ratio = 0;
    for (LONG value : {150L, 0L, -100L, 2147483647L}) {
        CHECK_HR(settings->SetRatioPercent(value), S_OK);
        CHECK_HR(settings->GetRatioPercent(&ratio), S_OK);
        CHECK(ratio == value);
    }
    CHECK_HR(settings->GetRatioPercent(nullptr), E_POINTER);
    LONG pictures = 0;
    double frameRate = 0;
    CHECK_HR(settings->GetStatistics(nullptr, &frameRate), E_POINTER);
    CHECK_HR(settings->GetStatistics(&pictures, nullptr), E_POINTER);
    CHECK_HR(settings->GetStatistics(&pictures, &frameRate), S_OK);
    const LONG reservedArguments[][3] = {{0, 0, 0}, {1, 2, 3}, {-1, 0x7FFFFFFF, -0x7FFFFFFF}};
    for (const auto& args : reservedArguments) {
        CHECK_HR(settings->Reserved1(args[0], args[1], args[2]), E_NOTIMPL);
        CHECK_HR(settings->Reserved2(args[0], args[1], args[2]), E_NOTIMPL);
    }

    ComPtr<ISpecifyPropertyPages> pages;
    REQUIRE_HR(filter->QueryInterface(IID_ISpecifyPropertyPages, pages.outVoid()), S_OK);
    CHECK_HR(pages->GetPages(nullptr), E_POINTER);
    CAUUID list = {};
    REQUIRE_HR(pages->GetPages(&list), S_OK);
    CHECK(list.cElems == 2);
    CHECK(list.cElems == 2 && list.pElems[0] == CLSID_RequantAboutPage && list.pElems[1] == CLSID_RequantSettingsPage);
    CoTaskMemFree(list.pElems);
}

WIN_TEST(filter, RatioPersistsPerInstanceIndex) {
    DWORD stored = 0;
    DWORD type = 0;
    {
        ComPtr<IBaseFilter> first = CreateFilter();
        REQUIRE(first);
        CHECK_HR(SettingsOf(first.get())->SetRatioPercent(150), S_OK);
        CHECK(ReadStoredRatio(0, &stored, &type) && stored == 150 && type == REG_DWORD);
        {
            ComPtr<IBaseFilter> second = CreateFilter();
            REQUIRE(second);
            CHECK_HR(SettingsOf(second.get())->SetRatioPercent(250), S_OK);
            CHECK(ReadStoredRatio(1, &stored, &type) && stored == 250 && type == REG_DWORD);
            CHECK(ReadStoredRatio(0, &stored, &type) && stored == 150);
        }
        // With the second filter gone, a new one takes index 1 again.
        ComPtr<IBaseFilter> third = CreateFilter();
        LONG ratio = 0;
        CHECK_HR(SettingsOf(third.get())->GetRatioPercent(&ratio), S_OK);
        CHECK(ratio == 250);
    }
    ComPtr<IBaseFilter> again = CreateFilter();
    LONG ratio = 0;
    CHECK_HR(SettingsOf(again.get())->GetRatioPercent(&ratio), S_OK);
    CHECK(ratio == 150);

    CHECK_HR(SettingsOf(again.get())->SetRatioPercent(0), S_OK);
    CHECK(ReadStoredRatio(0, &stored, &type) && stored == 0);
    CHECK_HR(SettingsOf(again.get())->GetRatioPercent(&ratio), S_OK);
    CHECK(ratio == 0);
}

WIN_TEST(filter, MissingValueMeansRatioOne) {
    HKEY key = nullptr;
    REQUIRE(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{74D31C33-5FCF-4B92-A02D-594D56B1B00B}\\Settings\\0", 0,
                          KEY_ALL_ACCESS, &key) == ERROR_SUCCESS);
    RegDeleteValueA(key, "MinimalFrameSize");
    RegCloseKey(key);
    DWORD stored = 0;
    DWORD type = 0;
    REQUIRE(!ReadStoredRatio(0, &stored, &type));
    {
        ComPtr<IBaseFilter> filter = CreateFilter();
        REQUIRE(filter);
        LONG ratio = 0;
        CHECK_HR(SettingsOf(filter.get())->GetRatioPercent(&ratio), S_OK);
        CHECK(ratio == 100);
    }
    CHECK(ReadStoredRatio(0, &stored, &type) && stored == 100 && type == REG_DWORD);
}

WIN_TEST(filter, InputTypeRules) {
    ComPtr<RequantFilter> filter = CreateLinkedFilter();
    REQUIRE(filter);
    const CMediaType mpeg2 = Mpeg2VideoType(Stream());
    const struct {
        GUID major;
        GUID sub;
        GUID format;
        HRESULT expected;
    } cases[] = {
        {MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, S_OK},
        {MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_VideoInfo, E_FAIL},
        {MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_VideoInfo2, E_FAIL},
        {MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEG2Video, E_FAIL},
        {MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_PROGRAM, FORMAT_MPEG2Video, E_FAIL},
        {MEDIATYPE_Stream, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, E_FAIL},
    };
    for (const auto& c : cases) {
        CMediaType mt = mpeg2;
        mt.majortype = c.major;
        mt.subtype = c.sub;
        mt.formattype = c.format;
        CHECK_HR(filter->CheckInputType(&mt), c.expected);
    }
    // The format block is not examined.
    CMediaType bare = mpeg2;
    bare.SetFormat(nullptr, 0);
    CHECK_HR(filter->CheckInputType(&bare), S_OK);
    CHECK_HR(filter->CheckInputType(nullptr), E_POINTER);

    // Through a graph: the input pin refuses a VideoInfo source.
    Graph graph;
    REQUIRE(graph.Create());
    SourceConfig config = EvenSourceConfig(Stream(), 65536);
    config.type = VideoInfoType(Stream());
    const CMediaType videoInfo = config.type;
    ComPtr<TestSource> source(Hold(new TestSource(std::move(config))));
    REQUIRE_HR(graph.Add(source->Filter(), L"source"), S_OK);
    REQUIRE_HR(graph.Add(filter.get(), L"requant"), S_OK);
    CHECK(FAILED(graph.Connect(source->Filter(), filter.get(), &videoInfo)));
    ComPtr<IPin> input(FindPin(filter.get(), PINDIR_INPUT));
    CHECK_HR(input->QueryAccept(&videoInfo), S_FALSE);
    CHECK_HR(input->QueryAccept(&mpeg2), S_OK);
}

WIN_TEST(filter, OutputTypeFollowsInput) {
    ComPtr<RequantFilter> filter = CreateLinkedFilter();
    REQUIRE(filter);
    CMediaType proposed;
    CHECK_HR(filter->GetMediaType(0, &proposed), E_UNEXPECTED);
    ALLOCATOR_PROPERTIES props = {};
    CHECK_HR(filter->DecideBufferSize(nullptr, &props), E_UNEXPECTED);
    ComPtr<IPin> output(FindPin(filter.get(), PINDIR_OUTPUT));
    REQUIRE(output);
    ComPtr<IEnumMediaTypes> types;
    REQUIRE_HR(output->EnumMediaTypes(types.out()), S_OK);
    AM_MEDIA_TYPE* listed = nullptr;
    ULONG fetched = 0;
    CHECK_HR(types->Next(1, &listed, &fetched), S_FALSE);
    CHECK(fetched == 0);

    Graph graph;
    REQUIRE(graph.Create());
    SourceConfig config = EvenSourceConfig(Stream(), 65536);
    const CMediaType input = config.type;
    ComPtr<TestSource> source(Hold(new TestSource(std::move(config))));
    REQUIRE_HR(graph.Add(source->Filter(), L"source"), S_OK);
    REQUIRE_HR(graph.Add(filter.get(), L"requant"), S_OK);
    REQUIRE_HR(graph.Connect(source->Filter(), filter.get(), &input), S_OK);

    CHECK_HR(filter->GetMediaType(0, &proposed), S_OK);
    CHECK(proposed == input);
    CHECK(proposed.cbFormat == input.cbFormat && proposed.bTemporalCompression == input.bTemporalCompression);
    CHECK_HR(filter->GetMediaType(1, &proposed), VFW_S_NO_MORE_ITEMS);
    CHECK_HR(filter->GetMediaType(-1, &proposed), E_INVALIDARG);
    CHECK_HR(filter->GetMediaType(0, nullptr), E_POINTER);

    REQUIRE_HR(output->EnumMediaTypes(types.out()), S_OK);
    AM_MEDIA_TYPE* both[2] = {};
    CHECK_HR(types->Next(2, both, &fetched), S_FALSE);
    REQUIRE(fetched == 1);
    CHECK(CMediaType(*both[0]) == input);
    DeleteMediaType(both[0]);
}

WIN_TEST(filter, OutputTypeMustEqualInput) {
    ComPtr<RequantFilter> filter = CreateLinkedFilter();
    REQUIRE(filter);
    const CMediaType input = Mpeg2VideoType(Stream());
    CMediaType oneByteOff = input;
    oneByteOff.pbFormat[oneByteOff.cbFormat - 1] ^= 0x01;
    CMediaType otherSubtype = input;
    otherSubtype.subtype = MEDIASUBTYPE_MPEG1Payload;
    CMediaType shorter = input;
    shorter.SetFormat(input.pbFormat, input.cbFormat - 1);
    // Sample size and the sample flags do not take part in the comparison.
    CMediaType otherSampleSize = input;
    otherSampleSize.lSampleSize = 4096;
    otherSampleSize.bFixedSizeSamples = TRUE;
    const struct {
        const CMediaType* out;
        HRESULT expected;
    } cases[] = {{&input, S_OK}, {&otherSampleSize, S_OK}, {&oneByteOff, E_FAIL}, {&otherSubtype, E_FAIL},
                 {&shorter, E_FAIL}};
    for (const auto& c : cases) CHECK_HR(filter->CheckTransform(&input, c.out), c.expected);
    CHECK_HR(filter->CheckTransform(&input, nullptr), E_POINTER);
    CHECK_HR(filter->CheckTransform(nullptr, &input), E_POINTER);

    Graph graph;
    REQUIRE(graph.Create());
    ComPtr<TestSource> source(Hold(new TestSource(EvenSourceConfig(Stream(), 65536))));
    ComPtr<TestSink> sink(Hold(new TestSink()));
    REQUIRE_HR(graph.Add(source->Filter(), L"source"), S_OK);
    REQUIRE_HR(graph.Add(filter.get(), L"requant"), S_OK);
    REQUIRE_HR(graph.Add(sink->Filter(), L"sink"), S_OK);
    REQUIRE_HR(graph.Connect(source->Filter(), filter.get(), &input), S_OK);
    CHECK_HR(graph.Connect(filter.get(), sink->Filter(), &oneByteOff), VFW_E_TYPE_NOT_ACCEPTED);
    CHECK_HR(graph.Connect(filter.get(), sink->Filter(), &input), S_OK);
}

WIN_TEST(filter, OutputAllocatorMustGrantTwoInputSizedBuffers) {
    constexpr uint32_t kChunk = 32768;
    const CMediaType input = Mpeg2VideoType(Stream());
    const struct {
        long maxBuffers;
        long maxSize;
        bool connects;
    } cases[] = {{1, 1 << 20, false}, {8, kChunk - 1, false}, {8, 1 << 20, true}, {2, kChunk, true}};
    for (const auto& c : cases) {
        Graph graph;
        REQUIRE(graph.Create());
        ComPtr<IBaseFilter> filter = CreateFilter();
        ComPtr<TestSource> source(Hold(new TestSource(EvenSourceConfig(Stream(), kChunk))));
        ComPtr<CappedAllocator> allocator(new CappedAllocator(c.maxBuffers, c.maxSize));
        ComPtr<TestSink> sink(Hold(new TestSink(allocator.get())));
        REQUIRE_HR(graph.Add(source->Filter(), L"source"), S_OK);
        REQUIRE_HR(graph.Add(filter.get(), L"requant"), S_OK);
        REQUIRE_HR(graph.Add(sink->Filter(), L"sink"), S_OK);
        REQUIRE_HR(graph.Connect(source->Filter(), filter.get(), &input), S_OK);
        const HRESULT hr = graph.Connect(filter.get(), sink->Filter(), &input);
        CHECK(SUCCEEDED(hr) == c.connects);
        CHECK(sink->OwnAllocatorAccepted() == c.connects);
        // What the filter asked for: two buffers as large as the upstream ones.
        CHECK(allocator->lastRequest.cBuffers == 2 && allocator->lastRequest.cbBuffer == static_cast<long>(kChunk));
        if (!c.connects) CHECK_HR(hr, E_FAIL);
    }

    // The same decision called directly.
    ComPtr<RequantFilter> linked = CreateLinkedFilter();
    Graph graph;
    REQUIRE(graph.Create());
    ComPtr<TestSource> source(Hold(new TestSource(EvenSourceConfig(Stream(), kChunk))));
    REQUIRE_HR(graph.Add(source->Filter(), L"source"), S_OK);
    REQUIRE_HR(graph.Add(linked.get(), L"requant"), S_OK);
    REQUIRE_HR(graph.Connect(source->Filter(), linked.get(), &input), S_OK);
    for (const auto& c : cases) {
        ComPtr<CappedAllocator> allocator(new CappedAllocator(c.maxBuffers, c.maxSize));
        ALLOCATOR_PROPERTIES props = {0, 0, 1, 0};
        CHECK_HR(linked->DecideBufferSize(allocator.get(), &props), c.connects ? S_OK : E_FAIL);
        CHECK_HR(linked->DecideBufferSize(allocator.get(), nullptr), E_POINTER);
    }
    ALLOCATOR_PROPERTIES props = {};
    CHECK_HR(linked->DecideBufferSize(nullptr, &props), E_POINTER);
}

WIN_TEST(filter, GraphOutputMatchesCommandLineTool) {
    REQUIRE(!Stream().empty());
    for (const GraphCase& c : g_args.cases) {
        std::printf("    ratio %u, chunk %u\n", c.ratioPercent, c.chunk);
        const std::vector<uint8_t> expected = ExpectedOutput(c.ratioPercent, c.chunk);
        REQUIRE(!expected.empty());
        Pipeline pipeline;
        REQUIRE(pipeline.Build(EvenSourceConfig(Stream(), c.chunk)));
        REQUIRE_HR(pipeline.settings->SetRatioPercent(static_cast<LONG>(c.ratioPercent)), S_OK);
        REQUIRE(pipeline.RunToCompletion());
        CheckSameBytes(pipeline.sink->AllBytes(), expected, "first run");
        CheckSampleProps(*pipeline.source.get(), *pipeline.sink.get(), c.chunk);

        // Stopped and run again, the filter starts afresh.
        REQUIRE(pipeline.RunToCompletion());
        CheckSameBytes(pipeline.sink->AllBytes(), expected, "second run");
        CheckSampleProps(*pipeline.source.get(), *pipeline.sink.get(), c.chunk);
    }
}

WIN_TEST(filter, StatisticsAfterRun) {
    Pipeline pipeline;
    REQUIRE(pipeline.Build(EvenSourceConfig(Stream(), 65536)));
    REQUIRE_HR(pipeline.settings->SetRatioPercent(150), S_OK);
    REQUIRE(pipeline.RunToCompletion());
    LONG pictures = 0;
    double frameRate = 0;
    REQUIRE_HR(pipeline.settings->GetStatistics(&pictures, &frameRate), S_OK);
    CHECK(pictures == CountPictures(Stream()));
    CHECK(pictures > 0);
    CHECK(frameRate > 0 && std::abs(frameRate - SequenceFrameRate(Stream())) < 1e-6);
}

WIN_TEST(filter, RatiosBelowOneWorkAsNoRecompression) {
    const uint32_t chunk = g_args.cases.empty() ? 65536 : g_args.cases.front().chunk;
    const std::vector<uint8_t> expected = ExpectedOutput(100, chunk);
    REQUIRE(!expected.empty());
    for (const LONG below : {0L, 50L, -100L}) {
        Pipeline pipeline;
        REQUIRE(pipeline.Build(EvenSourceConfig(Stream(), chunk)));
        REQUIRE_HR(pipeline.settings->SetRatioPercent(below), S_OK);
        REQUIRE(pipeline.RunToCompletion());
        CheckSameBytes(pipeline.sink->AllBytes(), expected, ("ratio " + std::to_string(below)).c_str());
        // The filter keeps and reports the value it was given.
        LONG ratio = 1;
        CHECK_HR(pipeline.settings->GetRatioPercent(&ratio), S_OK);
        CHECK(ratio == below);
    }
}

WIN_TEST(filter, RatioChangeWhileRunning) {
    constexpr uint32_t kChunk = 16384;
    SourceConfig config = EvenSourceConfig(Stream(), kChunk);
    const int changeAfter = static_cast<int>(config.spans.size() / 2);
    const std::vector<SampleSpan> spans = config.spans;
    HANDLE reached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE resume = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    config.pauseAfter = changeAfter;
    config.reached = reached;
    config.resume = resume;

    Pipeline pipeline;
    REQUIRE(pipeline.Build(std::move(config)));
    REQUIRE_HR(pipeline.settings->SetRatioPercent(150), S_OK);
    REQUIRE(SUCCEEDED(pipeline.Start()));
    const bool paused = WaitForSingleObject(reached, 30000) == WAIT_OBJECT_0;
    CHECK(paused);
    CHECK_HR(pipeline.settings->SetRatioPercent(300), S_OK);
    SetEvent(resume);
    CHECK(pipeline.Finish());
    CloseHandle(reached);
    CloseHandle(resume);

    const auto changed =
        FeedLikeTheFilter(Stream(), spans, kChunk, 150, [&](int index, mpeg2requant::Requantizer& requantizer) {
            if (index == changeAfter) requantizer.setRatio(300);
        });
    const auto constant = FeedLikeTheFilter(Stream(), spans, kChunk, 150, nullptr);
    const std::vector<uint8_t> actual = pipeline.sink->AllBytes();
    CheckSameBytes(actual, Concatenate(changed), "ratio changed mid-stream");
    CHECK(actual.size() < Concatenate(constant).size());
    // Sample by sample as the requantizer fed with the change between the same two samples gives it.
    CheckSameSamples(pipeline.sink->Samples(), changed);
}

WIN_TEST(filter, FlushKeepsCarriedBytes) {
    constexpr uint32_t kChunk = 16384;
    SourceConfig config = EvenSourceConfig(Stream(), kChunk);
    // A seek: samples 0 to 5, a flush, then on from sample 12.
    constexpr int kFlushAfter = 5;
    std::vector<SampleSpan> spans(config.spans.begin(), config.spans.begin() + kFlushAfter + 1);
    spans.insert(spans.end(), config.spans.begin() + 12, config.spans.end());
    config.spans = spans;
    config.flushAfter = kFlushAfter;

    Pipeline pipeline;
    REQUIRE(pipeline.Build(std::move(config)));
    REQUIRE_HR(pipeline.settings->SetRatioPercent(100), S_OK);
    REQUIRE(pipeline.RunToCompletion());

    const auto expected = FeedLikeTheFilter(Stream(), spans, kChunk, 100, nullptr);
    const std::vector<ReceivedSample> received = pipeline.sink->Samples();
    CheckSameSamples(received, expected);
    CHECK(pipeline.sink->NewSegments() == 1);

    const auto afterFlush = std::find_if(received.begin(), received.end(),
                                         [](const ReceivedSample& sample) { return sample.flushesBefore == 1; });
    REQUIRE(afterFlush != received.end());
    REQUIRE(afterFlush != received.begin());
    CHECK(afterFlush->props == pipeline.source->Sent()[kFlushAfter + 1]);

    // What the filter held at the flush, as a requantizer given the same
    // samples gives it at the end of the stream: behind what the filter
    // delivered before the flush, the spilled output, then the carried
    // slice, which is the input from the slice's start code to the flush.
    const std::vector<SampleSpan> beforeFlush(spans.begin(), spans.begin() + kFlushAfter + 1);
    const std::vector<uint8_t> cutAtFlush = Concatenate(FeedLikeTheFilter(Stream(), beforeFlush, kChunk, 100, nullptr));
    std::vector<uint8_t> delivered;
    for (auto sample = received.begin(); sample != afterFlush; ++sample) {
        delivered.insert(delivered.end(), sample->bytes.begin(), sample->bytes.end());
    }
    REQUIRE(cutAtFlush.size() > delivered.size());
    REQUIRE(std::equal(delivered.begin(), delivered.end(), cutAtFlush.begin()));
    const std::vector<uint8_t> held(cutAtFlush.begin() + long(delivered.size()), cutAtFlush.end());
    const size_t flushAt = spans[kFlushAfter].offset + spans[kFlushAfter].length;
    const size_t sliceAt = LastStartCode(Stream(), flushAt);
    REQUIRE(sliceAt + 4 < flushAt);
    const std::vector<uint8_t> carried(Stream().begin() + long(sliceAt), Stream().begin() + long(flushAt));
    CHECK(carried[3] >= 0x01 && carried[3] <= 0xAF);
    REQUIRE(held.size() >= carried.size());
    CHECK(std::equal(carried.begin(), carried.end(), held.end() - long(carried.size())));
    const size_t spilled = held.size() - carried.size();
    // The spilled output, then the carried slice from its start code on, lead the first sample after the flush.
    REQUIRE(afterFlush->bytes.size() >= spilled + 4);
    CHECK(std::equal(held.begin(), held.begin() + long(spilled + 4), afterFlush->bytes.begin()));
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: filter_tests registered MODULE | unregistered | filter STREAM DIR R:N... | "
                     "pages MODULE SCREENS_DIR\n");
        return 2;
    }
    const std::string group = argv[1];
    if ((group == "registered" || group == "pages") && argc > 2) g_args.modulePath = argv[2];
    if (group == "pages" && argc > 3) g_args.screensDir = argv[3];
    if (group == "filter" && argc > 3) {
        g_args.streamPath = argv[2];
        g_args.expectedDir = argv[3];
        for (int i = 4; i < argc; ++i) {
            unsigned ratio = 0;
            unsigned chunk = 0;
            if (std::sscanf(argv[i], "%u:%u", &ratio, &chunk) == 2) g_args.cases.push_back({ratio, chunk});
        }
    }
    if (FAILED(CoInitialize(nullptr))) return 2;
    const int failed = check::RunGroup(group);
    CoUninitialize();
    return failed == 0 ? 0 : 1;
}
