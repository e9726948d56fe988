/*
 * Feeds a configured byte stream into a DirectShow graph and records what arrives at the other
 * end, so that sent and received samples can be compared. Pausing a stopped, connected source
 * starts a worker thread, which waits for Run, then fills, stamps, logs and delivers one sample
 * per configured span. The sink pin copies out the bytes and properties of each sample it accepts.
 * The two logs are touched by both streaming and calling threads, so each has its own lock apart
 * from the filter lock. An optional allocator wrapper limits the buffers granted when the sink
 * insists on using it.
 */
#include "test_filters.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr REFERENCE_TIME kFrameTime = 400000;  // 40 ms in 100 ns units

// The times and flags the source gives sample i: a varied pattern so that
// a filter that drops or shifts any of them is caught.
SampleProps PropsForSample(int i) {
    SampleProps props = {};
    props.timeResult = S_OK;
    props.start = i * kFrameTime;
    props.stop = props.start + kFrameTime;
    props.mediaTimeResult = S_OK;
    props.mediaStart = i;
    props.mediaStop = i + 1;
    props.syncPoint = i % 3 == 0;
    props.preroll = i == 1;
    props.discontinuity = i == 0 || i == 4;
    return props;
}

}  // namespace

// The last span takes whatever is left: a size of 10 with chunk 4 gives {0,4}, {4,4}, {8,2}, and a
// size of 0 gives no spans. chunk must be above zero, since the loop advances by it.
std::vector<SampleSpan> EvenSpans(uint32_t streamSize, uint32_t chunk) {
    std::vector<SampleSpan> spans;
    for (uint32_t offset = 0; offset < streamSize; offset += chunk) {
        spans.push_back({offset, std::min(chunk, streamSize - offset)});
    }
    return spans;
}

// Start and stop count only when both samples returned S_OK for them. Two samples without times
// are equal if their result codes match, whatever the time fields hold.
bool SampleProps::operator==(const SampleProps& other) const {
    const bool timesEqual = timeResult == other.timeResult &&
                            (timeResult != S_OK || (start == other.start && stop == other.stop));
    const bool mediaTimesEqual = mediaTimeResult == other.mediaTimeResult &&
                                 (mediaTimeResult != S_OK ||
                                  (mediaStart == other.mediaStart && mediaStop == other.mediaStop));
    return timesEqual && mediaTimesEqual && syncPoint == other.syncPoint && preroll == other.preroll &&
           discontinuity == other.discontinuity;
}

// Keeps the result codes so that a missing time can be told from a time of zero. The flag getters
// answer no with S_FALSE, which is also a success code, hence the comparison with S_OK.
SampleProps ReadProps(IMediaSample* sample) {
    SampleProps props = {};
    props.timeResult = sample->GetTime(&props.start, &props.stop);
    props.mediaTimeResult = sample->GetMediaTime(&props.mediaStart, &props.mediaStop);
    props.syncPoint = sample->IsSyncPoint() == S_OK;
    props.preroll = sample->IsPreroll() == S_OK;
    props.discontinuity = sample->IsDiscontinuity() == S_OK;
    return props;
}

TestSourcePin::TestSourcePin(TestSource* source, CCritSec* lock)
    : CBaseOutputPin(nullptr, source, lock, nullptr, L"Out"), m_source(source) {}

HRESULT TestSourcePin::CheckMediaType(const CMediaType* pmt) {
    return *pmt == m_source->Config().type ? S_OK : S_FALSE;
}

// Offers exactly one type, at position 0, the same one CheckMediaType demands in full.
HRESULT TestSourcePin::GetMediaType(int iPosition, CMediaType* pMediaType) {
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    return pMediaType->Set(m_source->Config().type);
}

// Replaces any count and size already in pProperties with its own. An allocator may grant less
// than asked: fewer than three buffers are accepted, but a smaller buffer fails the connection
// because Stream copies whole spans into one buffer.
HRESULT TestSourcePin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProperties) {
    pProperties->cBuffers = 3;
    pProperties->cbBuffer = static_cast<long>(m_source->Config().bufferSize);
    ALLOCATOR_PROPERTIES actual = {};
    const HRESULT hr = pAlloc->SetProperties(pProperties, &actual);
    if (FAILED(hr)) return hr;
    return actual.cbBuffer < pProperties->cbBuffer ? E_FAIL : S_OK;
}

// Both events are manual-reset and start unsignalled, so once set they stay set for every later
// wait until Pause resets them.
TestSource::TestSource(SourceConfig config)
    : CBaseFilter(nullptr, nullptr, &m_lock, GUID_NULL),
      m_config(std::move(config)),
      m_pin(this, &m_lock),
      m_runEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_stopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

TestSource::~TestSource() {
    // The thread waits on both events, so it has to be joined before they are closed.
    StopThread();
    CloseHandle(m_runEvent);
    CloseHandle(m_stopEvent);
}

CBasePin* TestSource::GetPin(int n) { return n == 0 ? &m_pin : nullptr; }

std::vector<SampleProps> TestSource::Sent() const {
    CAutoLock lock(&m_sentLock);
    return m_sent;
}

STDMETHODIMP TestSource::Pause() {
    CAutoLock lock(&m_lock);
    // Only the step from stopped starts a thread. Going from running back to paused leaves the
    // thread, the events and the log as they are.
    const bool starting = m_State == State_Stopped;
    const HRESULT hr = CBaseFilter::Pause();
    if (SUCCEEDED(hr) && starting && m_pin.IsConnected()) {
        {
            CAutoLock sentLock(&m_sentLock);
            m_sent.clear();
        }
        // Events left set by the previous run must be cleared before the thread exists, or it
        // would quit at once or stream before Run.
        ResetEvent(m_runEvent);
        ResetEvent(m_stopEvent);
        m_thread = CreateThread(nullptr, 0, StreamThread, this, 0, nullptr);
    }
    return hr;
}

STDMETHODIMP TestSource::Run(REFERENCE_TIME tStart) {
    CAutoLock lock(&m_lock);
    const HRESULT hr = CBaseFilter::Run(tStart);
    // Samples flow only once the graph runs, so that end of stream reaches
    // the graph manager while it counts completions.
    if (SUCCEEDED(hr)) SetEvent(m_runEvent);
    return hr;
}

// The thread is told to stop first and joined last. While blocked in GetDeliveryBuffer it does not
// watch m_stopEvent, so the base class stops the filter before the wait.
STDMETHODIMP TestSource::Stop() {
    SetEvent(m_stopEvent);
    const HRESULT hr = CBaseFilter::Stop();
    StopThread();
    return hr;
}

// Does nothing without a thread, so the destructor can call it after Stop. It sets the event
// itself for the case where Stop was not called.
void TestSource::StopThread() {
    if (!m_thread) return;
    SetEvent(m_stopEvent);
    WaitForSingleObject(m_thread, 20000);
    CloseHandle(m_thread);
    m_thread = nullptr;
}

DWORD WINAPI TestSource::StreamThread(void* self) {
    static_cast<TestSource*>(self)->Stream();
    return 0;
}

void TestSource::Stream() {
    // The stop event comes first because the wait reports the lowest signalled index: with both
    // set, stop wins. Index 1 means run.
    HANDLE startOrStop[2] = {m_stopEvent, m_runEvent};
    if (WaitForMultipleObjects(2, startOrStop, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
    for (size_t i = 0; i < m_config.spans.size(); ++i) {
        if (WaitForSingleObject(m_stopEvent, 0) == WAIT_OBJECT_0) return;
        IMediaSample* sample = nullptr;
        if (FAILED(m_pin.GetDeliveryBuffer(&sample, nullptr, nullptr, 0))) return;
        BYTE* data = nullptr;
        sample->GetPointer(&data);
        const SampleSpan span = m_config.spans[i];
        // Relies on the configuration: the span must lie inside the stream and its length must fit
        // in bufferSize.
        std::memcpy(data, m_config.stream.data() + span.offset, span.length);
        sample->SetActualDataLength(static_cast<long>(span.length));
        SampleProps props = PropsForSample(static_cast<int>(i));
        sample->SetTime(&props.start, &props.stop);
        sample->SetMediaTime(&props.mediaStart, &props.mediaStop);
        sample->SetSyncPoint(props.syncPoint);
        sample->SetPreroll(props.preroll);
        sample->SetDiscontinuity(props.discontinuity);
        {
            CAutoLock sentLock(&m_sentLock);
            // Logged from the sample itself and before delivery, so later changes downstream do
            // not show. A sample that is then refused is still in the log.
            m_sent.push_back(ReadProps(sample));
        }
        const HRESULT hr = m_pin.Deliver(sample);
        sample->Release();
        // S_FALSE also ends the stream here. This and the other early returns skip the
        // end-of-stream call.
        if (hr != S_OK) return;

        const int index = static_cast<int>(i);
        // The default of -1 matches no index. If both actions name the same sample, the pause
        // comes before the flush.
        if (index == m_config.pauseAfter) {
            SetEvent(m_config.reached);
            HANDLE resumeOrStop[2] = {m_stopEvent, m_config.resume};
            // A stop or 30 seconds without resume ends the thread.
            if (WaitForMultipleObjects(2, resumeOrStop, FALSE, 30000) != WAIT_OBJECT_0 + 1) return;
        }
        if (index == m_config.flushAfter) {
            m_pin.DeliverBeginFlush();
            m_pin.DeliverEndFlush();
            m_pin.DeliverNewSegment(0, MAXLONGLONG, 1.0);
        }
    }
    m_pin.DeliverEndOfStream();
}

// COM must be initialised on the calling thread, since the forwarding methods below all depend on
// the inner allocator created here.
CappedAllocator::CappedAllocator(long maxBuffers, long maxSize) : m_maxBuffers(maxBuffers), m_maxSize(maxSize) {
    CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                     reinterpret_cast<void**>(&m_inner));
}

CappedAllocator::~CappedAllocator() {
    if (m_inner) m_inner->Release();
}

// lastRequest keeps what was asked before the caps apply. With caps of 2 buffers and 1000 bytes, a
// request for 3 of 4096 is stored as such but passed on as 2 of 1000. The caller's structure stays
// unchanged, and pActual is filled by the inner allocator.
STDMETHODIMP CappedAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
    if (!pRequest) return E_POINTER;
    lastRequest = *pRequest;
    ALLOCATOR_PROPERTIES granted = *pRequest;
    granted.cBuffers = std::min(granted.cBuffers, m_maxBuffers);
    granted.cbBuffer = std::min(granted.cbBuffer, m_maxSize);
    return m_inner->SetProperties(&granted, pActual);
}

STDMETHODIMP CappedAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps) { return m_inner->GetProperties(pProps); }
STDMETHODIMP CappedAllocator::Commit() { return m_inner->Commit(); }
STDMETHODIMP CappedAllocator::Decommit() { return m_inner->Decommit(); }
STDMETHODIMP CappedAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime,
                                        REFERENCE_TIME* pEndTime, DWORD dwFlags) {
    return m_inner->GetBuffer(ppBuffer, pStartTime, pEndTime, dwFlags);
}
STDMETHODIMP CappedAllocator::ReleaseBuffer(IMediaSample* pBuffer) { return m_inner->ReleaseBuffer(pBuffer); }

TestSinkPin::TestSinkPin(TestSink* sink, CCritSec* lock)
    : CBaseInputPin(nullptr, sink, lock, nullptr, L"In"), m_sink(sink) {}

HRESULT TestSinkPin::CheckMediaType(const CMediaType* pmt) {
    return pmt->majortype == MEDIATYPE_Video ? S_OK : S_FALSE;
}

// The base class decides first whether the sample is acceptable; anything but S_OK is returned
// with nothing recorded. The bytes are copied because the buffer goes back to its allocator for
// reuse.
STDMETHODIMP TestSinkPin::Receive(IMediaSample* pSample) {
    const HRESULT hr = CBaseInputPin::Receive(pSample);
    if (hr != S_OK) return hr;
    BYTE* data = nullptr;
    pSample->GetPointer(&data);
    const long length = pSample->GetActualDataLength();
    CAutoLock lock(&m_sink->m_recordLock);
    m_sink->m_samples.push_back(
        {std::vector<uint8_t>(data, data + length), pSample->GetSize(), ReadProps(pSample), m_sink->m_flushes});
    return S_OK;
}

// The count goes up before the event is set, so a thread woken by the event sees it. The lock is
// released before the graph is notified.
STDMETHODIMP TestSinkPin::EndOfStream() {
    {
        CAutoLock lock(&m_sink->m_recordLock);
        ++m_sink->m_endOfStreams;
    }
    m_sink->NotifyEvent(EC_COMPLETE, S_OK, 0);
    SetEvent(m_sink->m_endOfStreamEvent);
    return S_OK;
}

STDMETHODIMP TestSinkPin::EndFlush() {
    {
        CAutoLock lock(&m_sink->m_recordLock);
        // Counted before the base class ends the flush, so samples accepted afterwards carry the
        // new number.
        ++m_sink->m_flushes;
    }
    return CBaseInputPin::EndFlush();
}

STDMETHODIMP TestSinkPin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
    {
        CAutoLock lock(&m_sink->m_recordLock);
        ++m_sink->m_newSegments;
    }
    return CBaseInputPin::NewSegment(tStart, tStop, dRate);
}

// GetInterface adds a reference, which the caller must release.
STDMETHODIMP TestSinkPin::GetAllocator(IMemAllocator** ppAllocator) {
    if (!m_sink->m_ownAllocator) return CBaseInputPin::GetAllocator(ppAllocator);
    if (!ppAllocator) return E_POINTER;
    return GetInterface(m_sink->m_ownAllocator, reinterpret_cast<void**>(ppAllocator));
}

// With an own allocator, any other one is refused by pointer comparison, which forces the upstream
// pin to use it or fail to connect.
STDMETHODIMP TestSinkPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) {
    if (m_sink->m_ownAllocator) {
        if (pAllocator != m_sink->m_ownAllocator) return E_FAIL;
        m_sink->m_ownAllocatorAccepted = true;
    }
    return CBaseInputPin::NotifyAllocator(pAllocator, bReadOnly);
}

TestSink::TestSink(CappedAllocator* ownAllocator)
    : CBaseFilter(nullptr, nullptr, &m_lock, GUID_NULL),
      m_pin(this, &m_lock),
      m_ownAllocator(ownAllocator),
      m_endOfStreamEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // Holds a reference for the sink's lifetime, released in the destructor.
    if (m_ownAllocator) m_ownAllocator->AddRef();
}

TestSink::~TestSink() {
    if (m_ownAllocator) m_ownAllocator->Release();
    CloseHandle(m_endOfStreamEvent);
}

STDMETHODIMP TestSink::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    // The base class does not know this interface, so without this line the graph manager could
    // not reach GetMiscFlags.
    if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* TestSink::GetPin(int n) { return n == 0 ? &m_pin : nullptr; }

// Resetting the event keeps a wait in the next run from returning on the previous end of stream.
// The allocator acceptance flag is kept, as it belongs to the connection.
void TestSink::Clear() {
    CAutoLock lock(&m_recordLock);
    m_samples.clear();
    m_endOfStreams = 0;
    m_flushes = 0;
    m_newSegments = 0;
    ResetEvent(m_endOfStreamEvent);
}

// Returns a copy taken under the lock, so the caller can read it while samples still arrive.
std::vector<ReceivedSample> TestSink::Samples() const {
    CAutoLock lock(&m_recordLock);
    return m_samples;
}

// Joins the payloads in arrival order, including those received before a flush.
std::vector<uint8_t> TestSink::AllBytes() const {
    CAutoLock lock(&m_recordLock);
    std::vector<uint8_t> bytes;
    for (const ReceivedSample& sample : m_samples) bytes.insert(bytes.end(), sample.bytes.begin(), sample.bytes.end());
    return bytes;
}
