#include "test_support.h"

#include <dvdmedia.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// Offsets of the start codes (00 00 01 xx) in the stream.
std::vector<size_t> StartCodes(const std::vector<uint8_t>& stream) {
    std::vector<size_t> offsets;
    for (size_t i = 0; i + 3 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) offsets.push_back(i);
    }
    return offsets;
}

// The first sequence header with its extensions, up to the next other start code.
std::vector<uint8_t> SequenceHeader(const std::vector<uint8_t>& stream) {
    const std::vector<size_t> codes = StartCodes(stream);
    for (size_t c = 0; c < codes.size(); ++c) {
        if (stream[codes[c] + 3] != 0xB3) continue;
        size_t end = stream.size();
        for (size_t next = c + 1; next < codes.size(); ++next) {
            if (stream[codes[next] + 3] != 0xB5) {
                end = codes[next];
                break;
            }
        }
        return std::vector<uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(codes[c]),
                                    stream.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return {};
}

void FillVideoHeader(const std::vector<uint8_t>& sequence, RECT& source, REFERENCE_TIME& frameTime,
                     BITMAPINFOHEADER& bitmap) {
    const LONG width = sequence.size() >= 7 ? (sequence[4] << 4) | (sequence[5] >> 4) : 0;
    const LONG height = sequence.size() >= 7 ? ((sequence[5] & 0x0F) << 8) | sequence[6] : 0;
    source = {0, 0, width, height};
    frameTime = 400000;
    bitmap.biSize = sizeof(BITMAPINFOHEADER);
    bitmap.biWidth = width;
    bitmap.biHeight = height;
}

CMediaType VideoType(REFGUID formatType, const std::vector<BYTE>& format) {
    CMediaType mt;
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = MEDIASUBTYPE_MPEG2_VIDEO;
    mt.formattype = formatType;
    mt.bFixedSizeSamples = FALSE;
    mt.bTemporalCompression = TRUE;
    mt.lSampleSize = 0;
    mt.SetFormat(format.data(), static_cast<ULONG>(format.size()));
    return mt;
}

// Lends one buffer over and over and keeps each delivery as a sample.
class RecordedSamples final : public mpeg2requant::OutputBuffers {
public:
    explicit RecordedSamples(uint32_t bufferSize) : m_buffer(bufferSize) {}

    mpeg2requant::Buffer acquire(mpeg2requant::OutputPurpose, uint32_t) override {
        return {m_buffer.data(), static_cast<uint32_t>(m_buffer.size())};
    }
    bool deliver(uint32_t count) override {
        samples.emplace_back(m_buffer.begin(), m_buffer.begin() + count);
        return true;
    }

    std::vector<std::vector<uint8_t>> samples;

private:
    std::vector<uint8_t> m_buffer;
};

}  // namespace

Arguments g_args;

std::wstring KeyOf(REFCLSID clsid) {
    WCHAR guid[40];
    StringFromGUID2(clsid, guid, 40);
    return std::wstring(L"CLSID\\") + guid;
}

ComPtr<IBaseFilter> CreateFilter() {
    ComPtr<IBaseFilter> filter;
    CoCreateInstance(CLSID_RequantFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.outVoid());
    return filter;
}

ComPtr<IRequantSettings> SettingsOf(IUnknown* object) {
    ComPtr<IRequantSettings> settings;
    object->QueryInterface(IID_IRequantSettings, settings.outVoid());
    return settings;
}

std::vector<uint8_t> ReadBinaryFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return bytes;
    uint8_t buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(file);
    return bytes;
}

CMediaType Mpeg2VideoType(const std::vector<uint8_t>& stream) {
    const std::vector<uint8_t> sequence = SequenceHeader(stream);
    std::vector<BYTE> format(offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + sequence.size());
    auto* info = reinterpret_cast<MPEG2VIDEOINFO*>(format.data());
    FillVideoHeader(sequence, info->hdr.rcSource, info->hdr.AvgTimePerFrame, info->hdr.bmiHeader);
    info->hdr.rcTarget = info->hdr.rcSource;
    info->hdr.dwPictAspectRatioX = 4;
    info->hdr.dwPictAspectRatioY = 3;
    info->cbSequenceHeader = static_cast<DWORD>(sequence.size());
    std::memcpy(format.data() + offsetof(MPEG2VIDEOINFO, dwSequenceHeader), sequence.data(), sequence.size());
    return VideoType(FORMAT_MPEG2Video, format);
}

CMediaType VideoInfoType(const std::vector<uint8_t>& stream) {
    std::vector<BYTE> format(sizeof(VIDEOINFOHEADER));
    auto* info = reinterpret_cast<VIDEOINFOHEADER*>(format.data());
    FillVideoHeader(SequenceHeader(stream), info->rcSource, info->AvgTimePerFrame, info->bmiHeader);
    info->rcTarget = info->rcSource;
    return VideoType(FORMAT_VideoInfo, format);
}

int CountPictures(const std::vector<uint8_t>& stream) {
    int pictures = 0;
    for (size_t offset : StartCodes(stream)) pictures += stream[offset + 3] == 0x00;
    return pictures;
}

size_t LastStartCode(const std::vector<uint8_t>& stream, size_t end) {
    for (size_t i = std::min(end, stream.size()); i >= 4; --i) {
        if (stream[i - 4] == 0 && stream[i - 3] == 0 && stream[i - 2] == 1) return i - 4;
    }
    return end;
}

double SequenceFrameRate(const std::vector<uint8_t>& stream) {
    static const double kRates[] = {0.0, 24000.0 / 1001, 24.0, 25.0, 30000.0 / 1001, 30.0, 50.0, 60000.0 / 1001, 60.0};
    const std::vector<uint8_t> sequence = SequenceHeader(stream);
    if (sequence.size() < 8) return 0.0;
    const int code = sequence[7] & 0x0F;
    return code < 9 ? kRates[code] : 0.0;
}

IPin* FindPin(IBaseFilter* filter, PIN_DIRECTION direction) {
    ComPtr<IEnumPins> pins;
    if (FAILED(filter->EnumPins(pins.out()))) return nullptr;
    IPin* pin = nullptr;
    while (pins->Next(1, &pin, nullptr) == S_OK) {
        PIN_DIRECTION dir;
        if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == direction) return pin;
        pin->Release();
    }
    return nullptr;
}

bool Graph::Create() {
    if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                m_builder.outVoid()))) {
        return false;
    }
    return SUCCEEDED(m_builder->QueryInterface(IID_IMediaControl, m_control.outVoid())) &&
           SUCCEEDED(m_builder->QueryInterface(IID_IMediaEvent, m_events.outVoid()));
}

HRESULT Graph::Add(IBaseFilter* filter, LPCWSTR name) { return m_builder->AddFilter(filter, name); }

HRESULT Graph::Connect(IBaseFilter* upstream, IBaseFilter* downstream, const AM_MEDIA_TYPE* pmt) {
    ComPtr<IPin> out(FindPin(upstream, PINDIR_OUTPUT));
    ComPtr<IPin> in(FindPin(downstream, PINDIR_INPUT));
    if (!out || !in) return E_UNEXPECTED;
    return m_builder->ConnectDirect(out.get(), in.get(), pmt);
}

HRESULT Graph::Run() { return m_control->Run(); }

bool Graph::WaitForComplete() {
    long code = 0;
    return m_events->WaitForCompletion(30000, &code) == S_OK && code == EC_COMPLETE;
}

HRESULT Graph::Stop() { return m_control->Stop(); }

bool Pipeline::Build(SourceConfig config) {
    const CMediaType type = config.type;
    if (!graph.Create()) return false;
    source = ComPtr<TestSource>(Hold(new TestSource(std::move(config))));
    sink = ComPtr<TestSink>(Hold(new TestSink()));
    if (FAILED(CoCreateInstance(CLSID_RequantFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                filter.outVoid())) ||
        FAILED(filter->QueryInterface(IID_IRequantSettings, settings.outVoid()))) {
        return false;
    }
    return SUCCEEDED(graph.Add(source->Filter(), L"source")) && SUCCEEDED(graph.Add(filter.get(), L"requant")) &&
           SUCCEEDED(graph.Add(sink->Filter(), L"sink")) &&
           SUCCEEDED(graph.Connect(source->Filter(), filter.get(), &type)) &&
           SUCCEEDED(graph.Connect(filter.get(), sink->Filter(), nullptr));
}

HRESULT Pipeline::Start() {
    sink->Clear();
    return graph.Run();
}

bool Pipeline::Finish() {
    // The graph manager's completion state may still be that of an earlier
    // run, so the sink's own end of stream tells when this run is done.
    const bool ended = WaitForSingleObject(sink->EndOfStreamEvent(), 30000) == WAIT_OBJECT_0;
    const bool completed = ended && graph.WaitForComplete();
    return SUCCEEDED(graph.Stop()) && completed;
}

SourceConfig EvenSourceConfig(const std::vector<uint8_t>& stream, uint32_t chunk) {
    SourceConfig config;
    config.stream = stream;
    config.spans = EvenSpans(static_cast<uint32_t>(stream.size()), chunk);
    config.bufferSize = chunk;
    config.type = Mpeg2VideoType(stream);
    return config;
}

std::vector<std::vector<uint8_t>> FeedLikeTheFilter(
    const std::vector<uint8_t>& stream, const std::vector<SampleSpan>& spans, uint32_t bufferSize,
    uint32_t ratioPercent, const std::function<void(int, mpeg2requant::Requantizer&)>& afterSample) {
    mpeg2requant::Settings settings;
    settings.ratioPercent = ratioPercent;
    mpeg2requant::Requantizer requantizer(settings);
    RecordedSamples buffers(bufferSize);
    for (size_t i = 0; i < spans.size(); ++i) {
        requantizer.feed(stream.data() + spans[i].offset, spans[i].length, buffers);
        if (afterSample) afterSample(static_cast<int>(i), requantizer);
    }
    requantizer.finish(buffers);
    return buffers.samples;
}

std::vector<uint8_t> Concatenate(const std::vector<std::vector<uint8_t>>& samples) {
    std::vector<uint8_t> bytes;
    for (const auto& sample : samples) bytes.insert(bytes.end(), sample.begin(), sample.end());
    return bytes;
}

bool ReadStoredRatio(int instanceIndex, DWORD* value, DWORD* type) {
    char keyName[128];
    std::snprintf(keyName, sizeof keyName, "CLSID\\{74D31C33-5FCF-4B92-A02D-594D56B1B00B}\\Settings\\%d",
                  instanceIndex);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, keyName, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD size = sizeof *value;
    const LONG result = RegQueryValueExA(key, "MinimalFrameSize", nullptr, type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS && size == sizeof *value;
}
