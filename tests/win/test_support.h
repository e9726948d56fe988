// Shared pieces of the Windows tests: files, media types built from a
// stream, filter graphs, and the requantizer fed the way the filter feeds it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "irequant_settings.h"
#include "mpeg2requant/requantizer.h"
#include "test_filters.h"

struct GraphCase {
    uint32_t ratioPercent;
    uint32_t chunk;
};

// What the command line gave the tests.
struct Arguments {
    std::string modulePath;
    std::string streamPath;
    std::string expectedDir;
    std::string screensDir;
    std::vector<GraphCase> cases;
};

extern Arguments g_args;

std::vector<uint8_t> ReadBinaryFile(const std::string& path);

// "CLSID\{...}", the class's key under HKEY_CLASSES_ROOT.
std::wstring KeyOf(REFCLSID clsid);

// The requant filter from the registered module, and its settings interface.
ComPtr<IBaseFilter> CreateFilter();
ComPtr<IRequantSettings> SettingsOf(IUnknown* object);

// MEDIATYPE_Video / MEDIASUBTYPE_MPEG2_VIDEO with an MPEG2VIDEOINFO block that
// carries the stream's first sequence header, as an MPEG-2 splitter offers it.
CMediaType Mpeg2VideoType(const std::vector<uint8_t>& stream);
// The same video described with FORMAT_VideoInfo.
CMediaType VideoInfoType(const std::vector<uint8_t>& stream);

// Picture start codes in the stream, and its frame rate from the sequence header.
int CountPictures(const std::vector<uint8_t>& stream);
// The offset of the last start code whose four bytes lie before end; end when there is none.
size_t LastStartCode(const std::vector<uint8_t>& stream, size_t end);
double SequenceFrameRate(const std::vector<uint8_t>& stream);

IPin* FindPin(IBaseFilter* filter, PIN_DIRECTION direction);

class Graph {
public:
    bool Create();
    HRESULT Add(IBaseFilter* filter, LPCWSTR name);
    HRESULT Connect(IBaseFilter* upstream, IBaseFilter* downstream, const AM_MEDIA_TYPE* pmt);
    HRESULT Run();
    // The graph manager's EC_COMPLETE; false on another code or a timeout.
    bool WaitForComplete();
    HRESULT Stop();

private:
    ComPtr<IGraphBuilder> m_builder;
    ComPtr<IMediaControl> m_control;
    ComPtr<IMediaEvent> m_events;
};

// A test object created with new: takes the first reference.
template <class T>
T* Hold(T* object) {
    object->NonDelegatingAddRef();
    return object;
}

// Source → requant filter (created by CLSID) → sink, connected.
struct Pipeline {
    Graph graph;
    ComPtr<TestSource> source;
    ComPtr<IBaseFilter> filter;
    ComPtr<IRequantSettings> settings;
    ComPtr<TestSink> sink;
    bool Build(SourceConfig config);
    // Start runs the graph with the sink's records cleared; Finish waits for
    // the end of the stream and stops the graph.
    HRESULT Start();
    bool Finish();
    bool RunToCompletion() { return SUCCEEDED(Start()) && Finish(); }
};

SourceConfig EvenSourceConfig(const std::vector<uint8_t>& stream, uint32_t chunk);

// The samples the filter delivers for these input samples, computed by
// feeding a requantizer of our own with buffers of bufferSize bytes: one per
// input sample, each followed by those that carry what did not fit, and the
// end-of-stream ones last. afterSample runs after each input sample's
// samples with its index.
std::vector<std::vector<uint8_t>> FeedLikeTheFilter(
    const std::vector<uint8_t>& stream, const std::vector<SampleSpan>& spans, uint32_t bufferSize,
    uint32_t ratioPercent, const std::function<void(int, mpeg2requant::Requantizer&)>& afterSample);

std::vector<uint8_t> Concatenate(const std::vector<std::vector<uint8_t>>& samples);

// The stored "MinimalFrameSize" of an instance index; false when absent.
bool ReadStoredRatio(int instanceIndex, DWORD* value, DWORD* type);
