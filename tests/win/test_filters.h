// The filters the tests put around the requant filter in a graph: a source
// that pushes an elementary stream in samples of chosen sizes with known
// times and flags, and a renderer-like sink that records everything it gets.
#pragma once

#include <cstdint>
#include <vector>

#include "base_filter.h"
#include "base_pin.h"
#include "media_type.h"

// Holds one reference and releases it.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    explicit ComPtr(T* p) : m_p(p) {}
    ~ComPtr() { reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) {
            reset();
            m_p = other.m_p;
            other.m_p = nullptr;
        }
        return *this;
    }
    T* operator->() const { return m_p; }
    T* get() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    T** out() {
        reset();
        return &m_p;
    }
    void** outVoid() { return reinterpret_cast<void**>(out()); }
    void reset() {
        if (m_p) m_p->Release();
        m_p = nullptr;
    }

private:
    T* m_p = nullptr;
};

// Which bytes of the stream one sample carries.
struct SampleSpan {
    uint32_t offset;
    uint32_t length;
};

// The stream cut into samples of chunk bytes.
std::vector<SampleSpan> EvenSpans(uint32_t streamSize, uint32_t chunk);

// What a sample carried besides its bytes.
struct SampleProps {
    HRESULT timeResult;  // of GetTime
    REFERENCE_TIME start;
    REFERENCE_TIME stop;
    HRESULT mediaTimeResult;  // of GetMediaTime
    LONGLONG mediaStart;
    LONGLONG mediaStop;
    bool syncPoint;
    bool preroll;
    bool discontinuity;
    bool operator==(const SampleProps& other) const;
};

SampleProps ReadProps(IMediaSample* sample);

struct SourceConfig {
    std::vector<uint8_t> stream;
    std::vector<SampleSpan> spans;
    uint32_t bufferSize;
    CMediaType type;
    // After the sample with this index: signal reached and wait for resume.
    int pauseAfter = -1;
    HANDLE reached = nullptr;
    HANDLE resume = nullptr;
    // After the sample with this index: a seek-style flush and a new segment.
    int flushAfter = -1;
};

class TestSource;

class TestSourcePin : public CBaseOutputPin {
public:
    TestSourcePin(TestSource* source, CCritSec* lock);
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProperties) override;

private:
    TestSource* const m_source;
};

class TestSource : public CBaseFilter {
public:
    explicit TestSource(SourceConfig config);
    ~TestSource() override;

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;

    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;

    IBaseFilter* Filter() { return this; }
    const SourceConfig& Config() const { return m_config; }
    // Properties of every sample sent in the last run, in order.
    std::vector<SampleProps> Sent() const;

private:
    static DWORD WINAPI StreamThread(void* self);
    void Stream();
    void StopThread();

    SourceConfig m_config;
    CCritSec m_lock;
    mutable CCritSec m_sentLock;
    TestSourcePin m_pin;
    HANDLE m_thread = nullptr;
    HANDLE m_runEvent;
    HANDLE m_stopEvent;
    std::vector<SampleProps> m_sent;
};

// An allocator that grants at most a given number and size of buffers.
class CappedAllocator : public CSimpleObject<IMemAllocator, &IID_IMemAllocator> {
public:
    CappedAllocator(long maxBuffers, long maxSize);
    ~CappedAllocator() override;
    STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) override;
    STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* pProps) override;
    STDMETHODIMP Commit() override;
    STDMETHODIMP Decommit() override;
    STDMETHODIMP GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime, REFERENCE_TIME* pEndTime,
                           DWORD dwFlags) override;
    STDMETHODIMP ReleaseBuffer(IMediaSample* pBuffer) override;

    ALLOCATOR_PROPERTIES lastRequest = {};

private:
    IMemAllocator* m_inner = nullptr;
    const long m_maxBuffers;
    const long m_maxSize;
};

struct ReceivedSample {
    std::vector<uint8_t> bytes;
    long bufferSize;  // GetSize of the sample
    SampleProps props;
    int flushesBefore;  // EndFlush calls seen before this sample arrived
};

class TestSink;

class TestSinkPin : public CBaseInputPin {
public:
    TestSinkPin(TestSink* sink, CCritSec* lock);
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;
    STDMETHODIMP EndFlush() override;
    STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
    STDMETHODIMP GetAllocator(IMemAllocator** ppAllocator) override;
    STDMETHODIMP NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) override;

private:
    TestSink* const m_sink;
};

class TestSink : public CBaseFilter, public IAMFilterMiscFlags {
public:
    // With an own allocator the sink insists on it, as hardware renderers do.
    explicit TestSink(CappedAllocator* ownAllocator = nullptr);
    ~TestSink() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    // The graph manager counts renderers to know when the stream is complete.
    STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override;

    IBaseFilter* Filter() { return this; }
    void Clear();
    std::vector<ReceivedSample> Samples() const;
    std::vector<uint8_t> AllBytes() const;
    int EndOfStreams() const { return m_endOfStreams; }
    // Set at end of stream, reset by Clear.
    HANDLE EndOfStreamEvent() const { return m_endOfStreamEvent; }
    int NewSegments() const { return m_newSegments; }
    bool OwnAllocatorAccepted() const { return m_ownAllocatorAccepted; }

private:
    friend class TestSinkPin;
    CCritSec m_lock;
    mutable CCritSec m_recordLock;
    TestSinkPin m_pin;
    CappedAllocator* const m_ownAllocator;
    const HANDLE m_endOfStreamEvent;
    std::vector<ReceivedSample> m_samples;
    int m_endOfStreams = 0;
    int m_flushes = 0;
    int m_newSegments = 0;
    bool m_ownAllocatorAccepted = false;
};
